/*
 * Holds the stored record preferences against an independent reader, then against a damaged file.
 * The first test writes a list of JSON texts to disk, lets one Python process judge them with a
 * small strict loader, and passes the same texts to RecordPrefsStore; both sides must refuse the
 * same texts and read equal values from the rest. The second saves a form over a truncated file
 * and checks what the folder holds afterwards.
 */
#include "support/trees.hpp"
#include "support/test_env.hpp"
#include "ui/views/record/prefs.hpp"

#include <gtest/gtest.h>

namespace plexa {
namespace {

namespace rp = ui::views::record::prefs;
namespace fs = std::filesystem;

const char* kStrictLoader = R"PY(
import json, sys

class Obj(list):
    pass

def pairs(items):
    seen = {}
    for k, v in items:
        if k in seen:
            raise ValueError("duplicate field `%s`" % k)
        seen[k] = v
    return seen

def keep_last(items):
    return dict(items)

def load(text):
    # Duplicates are errors in the top object and inside a profile, not among profile keys.
    doc = json.loads(text, object_pairs_hook=Obj)
    if not isinstance(doc, Obj):
        raise ValueError("not an object")
    top = pairs(doc)
    out = {"version": 0, "profiles": {}}
    if "version" in top:
        v = top["version"]
        if type(v) is not int or not 0 <= v <= 0xFFFFFFFF:
            raise ValueError("version")
        out["version"] = v
    if "profiles" in top:
        p = top["profiles"]
        if not isinstance(p, Obj):
            raise ValueError("profiles")
        for key, entry in keep_last(p).items():
            if not isinstance(entry, Obj):
                raise ValueError("profile")
            e = pairs(entry)
            prof = {}
            for f in ("directory", "session", "subject", "task", "run"):
                if f not in e:
                    if f == "session":
                        prof[f] = ""
                        continue
                    raise ValueError("missing field `%s`" % f)
                if not isinstance(e[f], str):
                    raise ValueError("type")
                prof[f] = e[f]
            out["profiles"][key] = prof
    return out

for path in sys.argv[1:]:
    try:
        print(json.dumps(load(open(path, encoding="utf-8").read()), sort_keys=True))
    except (ValueError, UnicodeDecodeError):
        print("error")
)PY";

std::string as_loader_json(const rp::RecordPrefsStore& s) {
  nlohmann::json out;
  out["version"] = s.version;
  // Without this a store that has no profiles would lack the key, while the loader prints an empty
  // object for it.
  out["profiles"] = nlohmann::json::object();
  for (const auto& [k, p] : s.profiles) {
    out["profiles"][k] = {
        {"directory", p.directory}, {"session", p.session}, {"subject", p.subject}, {"task", p.task}, {"run", p.run}};
  }
  return out.dump();
}

TEST(RecordPrefsStrict, AgreesWithAStrictPythonLoader) {
  const char* p = R"("directory":"/d","subject":"1","task":"","run":"1")";
  // The fragment p has no session and no closing brace, so a case can append to it: a second run
  // makes a duplicate field and an error, while no session at all reads as "". A repeated profile
  // key is no error, the last one wins, so "a" ends up with directory /e and run 3. For version,
  // 4294967295 is the largest value accepted.
  const std::vector<std::string> files = {
      std::string(R"({"version":1,"profiles":{"lab":{)") + p + R"(,"session":"2"}}})",
      std::string(R"({"profiles":{"lab1":{)") + p + "}}}",
      std::string(R"({"version":1,"version":1,"profiles":{}})"),
      std::string(R"({"profiles":{"a":{)") + p + R"(,"run":"2"}}})",
      std::string(R"({"profiles":{"a":{)") + p + R"(},"a":{"directory":"/e","subject":"2","task":"t","run":"3"}}})",
      std::string(R"({"profiles":{"a":{"directory":"/d","task":"","run":"1"}}})"),
      std::string(R"({"profiles":{"a":{)") + p + R"(,"extra":[1,{"x":1,"x":2}]}}})",
      std::string(R"({"version":-1})"),
      std::string(R"({"version":4294967296})"),
      std::string(R"({"version":4294967295})"),
      std::string(R"({"version":1.0})"),
      std::string(R"({"version":"1"})"),
      std::string(R"({"profiles":{"a":{"directory":5,"subject":"1","task":"","run":"1"}}})"),
      std::string(R"({"profiles":[]})"),
      std::string(R"({"version":1} x)"),
      std::string(R"({"version":1}   )"),
      std::string(R"([])"),
      std::string(R"({"version":1,)"),
      std::string("{\"profiles\":{\"\xC3\xA9\":{") + p + "}}}",
      std::string("{\"profiles\":{\"a\":{\"directory\":\"\xFF\",\"subject\":\"1\",\"task\":\"\",\"run\":\"1\"}}}"),
      std::string(R"({"unknown":{"a":1,"a":2},"version":0})"),
  };
  fs::path dir = test::fresh_dir("prefs-strict");
  std::vector<std::string> args = {"-c", kStrictLoader};
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::path f = dir / ("case" + std::to_string(i) + ".json");
    test::touch(f, files[i]);
    args.push_back(f.string());
  }
  std::string out = test::python(args);
  std::vector<std::string> want;
  // For "error\n{}\n" this takes 0 to 5, then 6 to 8, and stops at 9, where no newline is left.
  for (std::size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
    want.push_back(out.substr(a, b - a));
  ASSERT_EQ(want.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The file is read as text first: invalid UTF-8 never reaches the parser.
    bool utf8_ok = files[i].find('\xFF') == std::string::npos;
    // Only the case with the lone \xFF byte takes the second arm; the two-byte \xC3\xA9 key is
    // valid UTF-8 and goes through deserialize.
    auto got = utf8_ok ? rp::RecordPrefsStore::deserialize(files[i])
                       : std::expected<rp::RecordPrefsStore, std::string>(std::unexpected("not UTF-8"));
    if (want[i] == "error") {
      EXPECT_FALSE(got) << files[i];
    } else {
      ASSERT_TRUE(got) << files[i] << ": " << got.error();
      // Both sides are parsed again because the texts differ even for equal values: Python puts
      // spaces after separators and escapes non-ASCII keys, dump() does neither.
      EXPECT_EQ(nlohmann::json::parse(as_loader_json(*got)), nlohmann::json::parse(want[i])) << files[i];
    }
  }
}

// The old file stops in the middle of an object, so its profiles cannot be merged with the new
// one. The save must still succeed, with the old bytes unchanged under a .bad- name and only the
// form's profile in the new file.
TEST(RecordPrefsSave, UnreadableFileIsMovedAsideBeforeTheSave) {
  fs::path dir = test::fresh_dir("prefs-bad");
  fs::path file = dir / "plexa_ui_record_prefs.json";
  test::touch(file, R"({"profiles":{"other":{"directory":"/x")");
  rp::RecordForm form{"/data", "3", "1", "rest", "2"};
  EXPECT_EQ(rp::RecordPrefsStore::save_to(file, form), rp::SaveOutcome::Saved);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("plexa_ui_record_prefs.json.bad-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), R"({"profiles":{"other":{"directory":"/x")");
  auto back = rp::RecordPrefsStore::load_from(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profiles.size(), 1u);
  EXPECT_NE(test::log_text().find("; kept as "), std::string::npos);
}

}  // namespace
}  // namespace plexa
