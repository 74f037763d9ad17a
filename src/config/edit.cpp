// Edits of the user settings file.
#include <libfyaml.h>

#include "config/config.h"
#include "config/files.h"
#include "yaml/yaml.h"

namespace config {

fy_node* Mapping::Lookup(std::string_view key) const {
  return fy_node_mapping_lookup_value_by_simple_key(node_, key.data(), key.size());
}

// Looks for the pair, not its value, so a key with nothing after it still counts as present.
bool Mapping::Has(std::string_view key) const {
  return fy_node_mapping_lookup_pair_by_simple_key(node_, key.data(), key.size()) != nullptr;
}

bool Mapping::Empty() const { return fy_node_mapping_is_empty(node_); }

// A scalar or sequence under the key gives nullopt just as an absent key does, so callers cannot
// tell the two apart.
std::optional<Mapping> Mapping::Child(std::string_view key) const {
  fy_node* v = Lookup(key);
  if (v == nullptr || !fy_node_is_mapping(v)) return std::nullopt;
  return Mapping(doc_, v);
}

// Any value that is not a mapping is replaced: with "ui: dark", Child gives nullopt and Set puts a
// new mapping in place of the scalar. The mapping is attached before it is returned, so edits made
// through the result land in the document.
Mapping Mapping::EnsureChild(std::string_view key) {
  if (auto c = Child(key)) return *c;
  fy_node* m = fy_node_create_mapping(doc_);
  Set(key, m);
  return Mapping(doc_, m);
}

// Changing the value inside an existing pair keeps the key's place in the mapping and avoids a
// duplicate key; a new key goes to the end. The node becomes part of the tree, so callers must not
// free it.
void Mapping::Set(std::string_view key, fy_node* value) {
  if (fy_node_pair* pair = fy_node_mapping_lookup_pair_by_simple_key(node_, key.data(), key.size())) {
    fy_node_pair_set_value(pair, value);  // frees the old value
    return;
  }
  fy_node_mapping_append(node_, yaml::StringNode(doc_, key), value);
}

void Mapping::SetString(std::string_view key, std::string_view value) { Set(key, yaml::StringNode(doc_, value)); }

void Mapping::SetBool(std::string_view key, bool value) {
  Set(key, fy_node_create_scalar_copy(doc_, value ? "true" : "false", value ? 4 : 5));
}

void Mapping::Remove(std::string_view key) {
  fy_node_pair* pair = fy_node_mapping_lookup_pair_by_simple_key(node_, key.data(), key.size());
  if (pair == nullptr) return;
  fy_node* k = fy_node_pair_key(pair);
  // Keys are compared by content, so a copy of the pair's own key finds it. The call detaches the
  // value and hands it back, which is why it is freed here.
  fy_node* removed = fy_node_mapping_remove_by_key(node_, fy_node_copy(doc_, k));
  fy_node_free(removed);
}

// Nothing is written until the edit and the emit are done, so an earlier failure returns with the
// file as it was. The path is set first, so the result names the file on failure too.
Saved EditUserConfig(const std::function<void(Mapping&)>& edit) {
  Saved out;
  out.path = UserConfigPath();
  if (out.path.empty()) {
    out.error = lib::Err("no home directory");
    return out;
  }
  files::ReadOutcome r = files::ReadFile(out.path);
  if (r.error) {
    out.error = lib::WrapWith("read " + out.path, r.error);
    return out;
  }
  // A missing file is parsed as empty text, so the first save takes the same route as a later one.
  auto doc = yaml::Parse(r.missing ? std::string_view() : std::string_view(r.text), /*resolve=*/false);
  if (!doc) {
    out.error = lib::WrapWith("parse " + out.path, doc.error());
    return out;
  }
  fy_document* d = doc->get();
  fy_node* root = fy_document_root(d);
  // A document without content gets a fresh mapping as its root. A top-level scalar or sequence is
  // refused instead, so that it is not overwritten.
  if (yaml::IsNull(root)) {
    root = fy_node_create_mapping(d);
    fy_document_set_root(d, root);
  } else if (!fy_node_is_mapping(root)) {
    out.error = lib::WrapWith("parse " + out.path, lib::Err("expected a mapping at the top level"));
    return out;
  }
  Mapping top(d, root);
  edit(top);
  auto text = yaml::Emit(d);
  if (!text) {
    out.error = lib::WrapWith("write " + out.path, text.error());
    return out;
  }
  if (lib::Error e = files::WriteFileAtomic(out.path, *text)) out.error = lib::WrapWith("write " + out.path, e);
  return out;
}

namespace {

// Sets or removes the keys of one section; the section goes when it ends up empty.
Saved EditSection(std::string_view section,
                  const std::function<void(Mapping&)>& edit_section) {
  return EditUserConfig([&](Mapping& top) {
    // The section is created even when the edit only removes keys, hence the check afterwards:
    // three removals on a file without "ui" add the section, find it empty and drop it again.
    // Remove must come last, because m refers to the node it frees.
    Mapping m = top.EnsureChild(section);
    edit_section(m);
    if (m.Empty()) top.Remove(section);
  });
}

// No value deletes the key; an empty string is still stored as a value.
void SetOrRemove(Mapping& m, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    m.SetString(key, *v);
  } else {
    m.Remove(key);
  }
}

}  // namespace

// Each call settles all three keys. A caller that changes only the theme must also pass the
// current mode and motion, or those keys are removed.
Saved SaveUserUI(const std::optional<std::string>& theme, const std::optional<std::string>& mode,
                 const std::optional<std::string>& motion) {
  return EditSection("ui", [&](Mapping& ui) {
    SetOrRemove(ui, "theme", theme);
    SetOrRemove(ui, "mode", mode);
    SetOrRemove(ui, "motion", motion);
  });
}

// False is stored as a value of its own; only nullopt takes the key out.
Saved SaveUserUpdateAuto(std::optional<bool> automatic) {
  return EditSection("update", [&](Mapping& update) {
    if (automatic) {
      update.SetBool("auto", *automatic);
    } else {
      update.Remove("auto");
    }
  });
}

}  // namespace config
