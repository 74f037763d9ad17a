#include "lib/dynlib.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(DynLib, MissingLibraryIsAnErrorNamingThePackage) {
  DynLib missing({"libtessarin-does-not-exist.so.9", "libtessarin-nor-this.so.1"}, "libtessarin9");
  Error e = missing.Load();
  ASSERT_TRUE(e);
  const auto* de = e.As<DynLibError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->library(), "libtessarin-does-not-exist.so.9");
  EXPECT_TRUE(de->symbol().empty());
  EXPECT_TRUE(e.Message().starts_with("cannot load libtessarin-does-not-exist.so.9: ")) << e.Message();
  EXPECT_NE(e.Message().find("(install the libtessarin9 package)"), std::string::npos) << e.Message();
  // The outcome is remembered: no second attempt, the same error.
  EXPECT_EQ(missing.Load().get(), e.get());
  EXPECT_FALSE(missing.Symbol("anything").has_value());
}

TEST(DynLib, SymbolsResolveOnceTheLibraryIsOpen) {
  // The C library is always there; a later soname in the list is tried when the first fails.
  DynLib libc({"libnot-here.so.0", "libc.so.6"}, "libc6");
  int (*abs_fn)(int) = nullptr;
  ASSERT_FALSE(libc.Resolve("abs", abs_fn));
  EXPECT_EQ(abs_fn(-4), 4);
  EXPECT_TRUE(libc.Loaded());
  void* (*none)() = nullptr;
  Error e = libc.Resolve("tessarin_no_such_symbol", none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.As<DynLibError>()->symbol(), "tessarin_no_such_symbol");
  EXPECT_TRUE(e.Message().starts_with("cannot find tessarin_no_such_symbol in libc.so.6")) << e.Message();
  EXPECT_EQ(none, nullptr);
}

TEST(DynLib, IsMappedSeesLoadedLibrariesOnly) {
  EXPECT_TRUE(IsMapped("libc.so"));
  EXPECT_FALSE(IsMapped("libtessarin-does-not-exist"));
}

}  // namespace
}  // namespace lib
