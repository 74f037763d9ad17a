/*
 * Tests the document functions of zxm: reading YAML into JSON, writing JSON as YAML, comparing two
 * documents and listing what changed between them. Parse, Encode's styles and the failures of
 * Parse run from tables whose case names go into the failure messages. The functions also check
 * one another: text written by Encode is read back by Parse and compared with the input through
 * Equal. Equal therefore decides many of the results here, and has a test of its own for what it
 * treats as the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zxm/zxm.h"

namespace {

struct ParseCase {
  const char* name;
  std::string yaml;
  std::string want_json;   // when the parse succeeds
  std::string want_error;  // a prefix of the message otherwise
};

TEST(ZXMParse, ReadsCoreScalarsAndRejectsWhatIsNoSchema) {
  const std::string kMapping = "the file must be a mapping of schema keys, starting with schema: zxm-schema/1";
  // Numbers follow the YAML core forms: 0x1F is 31 and 0o17 is 1*8+7 = 15, while ~ and a missing
  // value both give null. The merge key copies the anchored x into use, beside its own y. A number
  // as key is refused with a message that depends on depth: at the top it is the mapping message,
  // under outputs the one about JSON.
  const std::vector<ParseCase> cases = {
      {"yaml 1.1 words stay strings", "a: yes\nb: on\nc: y\nd: No\n", R"({"a":"yes","b":"on","c":"y","d":"No"})", ""},
      {"core types", "i: 12\nh: 0x1F\no: 0o17\nf: 1.5\ne: 1e3\nt: True\nn: ~\ns: '12'\nv:\n",
       R"({"e":1000.0,"f":1.5,"h":31,"i":12,"n":null,"o":15,"s":"12","t":true,"v":null})", ""},
      {"anchors, aliases and merge keys", "base: &b {x: 1}\nuse:\n  <<: *b\n  y: 2\nref: *b\n",
       R"({"base":{"x":1},"ref":{"x":1},"use":{"x":1,"y":2}})", ""},
      {"only the first document", "a: 1\n---\nb: 2\n", R"({"a":1})", ""},
      {"no schema key is fine", "mode: A\n", R"({"mode":"A"})", ""},
      {"keys in byte order", "b: 1\nB: 2\na: 3\n", R"({"B":2,"a":3,"b":1})", ""},
      {"duplicate key", "a: 1\na: 2\n", "", "not valid YAML: "},
      {"broken syntax", "a: [1, 2\n", "", "not valid YAML: "},
      {"empty file", "", "", kMapping},
      {"comments only", "# nothing\n\n# here\n", "", kMapping},
      {"a list", "- a\n- b\n", "", kMapping},
      {"a scalar", "hello\n", "", kMapping},
      {"number key at the top", "1: a\n", "", kMapping},
      {"boolean key at the top", "true: a\n", "", kMapping},
      {"number key below", "outputs:\n  2: x\n", "", "not representable as JSON: "},
      {"not a number", "x: .nan\n", "", "not representable as JSON: "},
      {"infinity", "x: -.inf\n", "", "not representable as JSON: "},
  };
  for (const auto& c : cases) {
    auto got = zxm::Parse(c.yaml);
    // An empty want_error selects the success branch, so a case that should fail needs a nonempty
    // prefix.
    if (c.want_error.empty()) {
      // ASSERT leaves the test at once, so *got is not read when there is no value; the remaining
      // cases are then not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // Equal ignores key order and number spelling, so this table checks values; the exact bytes
      // are compared in WritesCompactJSONWithSortedKeys.
      EXPECT_TRUE(zxm::Equal(*got, c.want_json)) << c.name << ": " << *got;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << c.name << ": " << got.error().Message();
      // The mapping message is fixed text and must match in full, whereas the other two prefixes
      // are followed by details that are left open.
      if (c.want_error == kMapping) {
        EXPECT_EQ(got.error().Message(), kMapping) << c.name;
      }
    }
  }
}

// Compares bytes: keys are sorted at both levels (m before z, a before b), no blanks are written,
// and the list keeps its order.
TEST(ZXMParse, WritesCompactJSONWithSortedKeys) {
  auto got = zxm::Parse("z:\n  b: [1, 2]\n  a: x\nm: 1\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"m":1,"z":{"a":"x","b":[1,2]}})");
}

// The input has its keys in byte order, so the expected order, from schema to accel_placement, can
// only come from Encode's fixed one. Header lines lose trailing blanks, and an empty one becomes a
// bare # without a space after it.
TEST(ZXMEncode, StarterLayout) {
  std::string doc =
      R"({"accel_placement":"pocket","inputs":{"motion":["steps"]},"mode":"A",)"
      R"("outputs":{"focus":{"forms":["state"],"granularity":"band"}},"purpose":"adaptation",)"
      R"("retention":"latest_only","schema":"zxm-schema/1"})";
  auto got = zxm::Encode(doc, {"First line.", "Second  ", "Third", ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            "# First line.\n# Second\n# Third\n#\n"
            "schema: zxm-schema/1\nmode: A\npurpose: adaptation\ninputs:\n  motion: [steps]\n"
            "outputs:\n  focus:\n    forms: [state]\n    granularity: band\n"
            "retention: latest_only\naccel_placement: pocket\n");
}

struct EncodeCase {
  const char* name;
  std::string json;
  // The exact text, final line break included.
  std::string want;
};

// Lists below inputs and outputs are written in flow, others as blocks. Nested keys sort with
// digit runs as numbers, so o2 comes before o10, although bytewise "1" sorts before "2". Numbers
// switch to an exponent between 999999 and 1000000, and between 0.0001 and 0.00001.
TEST(ZXMEncode, Styles) {
  // The sign after the bar keeps the line breaks at the end of a string: |- stands for none, | for
  // one, |+ for more. A text whose first line is blank or starts with blanks also needs the indent
  // digit. "  x\ny" becomes |2- with x at column four, two for the indent and two of its own;
  // without the 2 a reader would take four as the indent and y would fall outside the block.
  const std::vector<EncodeCase> cases = {
      {"unknown keys after the fixed ones, capitals first", R"({"zeta":1,"Alpha":2,"mode":"A","schema":"s"})",
       "schema: s\nmode: A\nAlpha: 2\nzeta: 1\n"},
      {"inputs as a plain list in flow", R"({"inputs":["a","b"]})", "inputs: [a, b]\n"},
      {"lists deep under outputs in flow", R"({"outputs":{"o":{"x":{"forms":["a"]}}}})",
       "outputs:\n  o:\n    x:\n      forms: [a]\n"},
      {"block list elsewhere", R"({"justification":["one","two"]})", "justification:\n  - one\n  - two\n"},
      {"mapping in a block list", R"({"j":[{"b":1,"a":2}]})", "j:\n  - a: 2\n    b: 1\n"},
      {"natural order of nested keys", R"({"outputs":{"o10":{},"o2":{},"O":{},"o":{}}})",
       "outputs:\n  O: {}\n  o: {}\n  o2: {}\n  o10: {}\n"},
      {"strings that read as other types are quoted",
       R"({"a":"yes","b":"12","c":"true","d":"null","e":"1.5","f":"","g":"Off","h":"~","i":"0x1F"})",
       "a: \"yes\"\nb: \"12\"\nc: \"true\"\nd: \"null\"\ne: \"1.5\"\nf: \"\"\ng: \"Off\"\nh: \"~\"\ni: \"0x1F\"\n"},
      {"syntax that needs quotes", R"({"a":"x: y","b":"- x","c":" lead","d":"#c","e":"a #b","f":"tab\there"})",
       "a: \"x: y\"\nb: \"- x\"\nc: \" lead\"\nd: \"#c\"\ne: \"a #b\"\nf: \"tab\\there\"\n"},
      {"flow items with indicators", R"({"inputs":{"g":["a,b","[x]","ok"]}})", "inputs:\n  g: [\"a,b\", \"[x]\", ok]\n"},
      {"literal blocks", R"({"a":"one\ntwo","b":"end\n","c":"x\n\n"})", "a: |-\n  one\n  two\nb: |\n  end\nc: |+\n  x\n\n"},
      {"line break inside a flow list", R"({"inputs":{"g":["a\nb"]}})", "inputs:\n  g: [\"a\\nb\"]\n"},
      {"numbers shortest, exponent at the edges",
       R"({"a":1000000,"b":0.00001,"c":999999,"d":0.0001,"e":3.0,"f":-2.5,"g":1234567,"h":0.1})",
       "a: 1e+06\nb: 1e-05\nc: 999999\nd: 0.0001\ne: 3\nf: -2.5\ng: 1.234567e+06\nh: 0.1\n"},
      {"empty collections, booleans, null", R"({"a":{},"b":[],"c":true,"d":false,"e":null})",
       "a: {}\nb: []\nc: true\nd: false\ne: null\n"},
      {"keys that read as other types stay strings", R"({"outputs":{"2":{},"yes":{}}})",
       "outputs:\n  \"2\": {}\n  \"yes\": {}\n"},
      {"non-ASCII unescaped", R"({"a":"Grüße"})", "a: Grüße\n"},
      {"literal block starting with blanks", R"({"a":"  x\ny","b":{"c":"\nz"}})",
       "a: |2-\n    x\n  y\nb:\n  c: |2-\n\n    z\n"},
      {"literal blocks in a block list", R"({"j":["one\ntwo"," lead\nx"]})",
       "j:\n  - |-\n    one\n    two\n  - |2-\n     lead\n    x\n"},
      {"mapping with a literal in a block list", R"({"j":[{"k":"a\nb","l":1}]})",
       "j:\n  - k: |-\n      a\n      b\n    l: 1\n"},
  };
  for (const auto& c : cases) {
    auto got = zxm::Encode(c.json, {});
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Whatever is written reads back as the same document.
    auto back = zxm::Parse(*got);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message() << "\n" << *got;
    // Compared by value because the layout reorders keys and respells numbers (3.0 is written as
    // 3). This also guards the quoting: an unquoted "12" would come back as a number, which is not
    // equal to the string.
    EXPECT_TRUE(zxm::Equal(*back, c.json)) << c.name << ": " << *back;
  }
}

// The first input is valid JSON but a list, the second is broken JSON; both must give an error.
TEST(ZXMEncode, RefusesWhatIsNoObject) {
  EXPECT_FALSE(zxm::Encode("[1]", {}));
  EXPECT_FALSE(zxm::Encode("{", {}));
}

// Numbers match by value at any depth shown, but list order counts, a string never equals a
// number, and a key holding null differs from a missing key. Broken JSON is unequal even to
// itself.
TEST(ZXMEqual, ComparesByValue) {
  EXPECT_TRUE(zxm::Equal(R"({"a":3,"b":{"x":1,"y":2}})", R"({"b":{"y":2,"x":1.0},"a":3.0})"));
  EXPECT_FALSE(zxm::Equal(R"({"a":[1,2]})", R"({"a":[2,1]})"));
  EXPECT_FALSE(zxm::Equal(R"({"a":"1"})", R"({"a":1})"));
  EXPECT_FALSE(zxm::Equal(R"({"a":1})", R"({"a":1,"b":null})"));
  EXPECT_FALSE(zxm::Equal("{", "{"));
}

// With no old document everything present counts as added. The names come out sorted, and the
// repeated motion.steps is listed twice rather than merged. A setting of null counts as absent, so
// justification is not reported.
TEST(ZXMDiff, AgainstNothingPublished) {
  std::string doc =
      R"({"schema":"zxm-schema/1","mode":"A","justification":null,)"
      R"("inputs":{"motion":["steps","steps"],"heart":["rate"]},"outputs":{"focus":{},"calm":{}}})";
  for (const char* old_doc : {"", "null"}) {
    auto c = zxm::Diff(old_doc, doc);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->AddedOutputs, (std::vector<std::string>{"calm", "focus"}));
    EXPECT_EQ(c->AddedInputs, (std::vector<std::string>{"heart.rate", "motion.steps", "motion.steps"}));
    EXPECT_EQ(c->Settings, (std::vector<std::string>{"mode", "schema"}));
    EXPECT_TRUE(c->RemovedOutputs.empty() && c->ChangedOutputs.empty() && c->RemovedInputs.empty());
    EXPECT_FALSE(c->Empty());
  }
}

// Unchanged parts stay out of the result: motion.steps is in both versions, and calm only goes
// from 1 to 1.0, the same value. The entry bad holds a string instead of a list and adds no input.
TEST(ZXMDiff, BetweenVersions) {
  std::string old_doc =
      R"({"mode":"A","inputs":{"motion":["steps"],"gps":["pos"]},)"
      R"("outputs":{"focus":{"granularity":"band","forms":["state","score"]},"calm":{"a":1},"gone":{}}})";
  std::string new_doc =
      R"({"mode":"B","inputs":{"motion":["steps","cadence"],"bad":"x"},)"
      R"("outputs":{"focus":{"forms":["score","state"],"granularity":"band"},"calm":{"a":1.0},"new":{}}})";
  auto c = zxm::Diff(old_doc, new_doc);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AddedOutputs, (std::vector<std::string>{"new"}));
  EXPECT_EQ(c->RemovedOutputs, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(c->ChangedOutputs, (std::vector<std::string>{"focus"}));  // forms order matters, key order not
  EXPECT_EQ(c->AddedInputs, (std::vector<std::string>{"motion.cadence"}));
  EXPECT_EQ(c->RemovedInputs, (std::vector<std::string>{"gps.pos"}));
  EXPECT_EQ(c->Settings, (std::vector<std::string>{"mode"}));

  auto same = zxm::Diff(old_doc, old_doc);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Empty());
  // A list or broken text on either side is an error, not an empty set of changes.
  EXPECT_FALSE(zxm::Diff("[1]", new_doc));
  EXPECT_FALSE(zxm::Diff(old_doc, "nope"));
}

}  // namespace
