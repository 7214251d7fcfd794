/*
 * Turns the viewer's settings into a JSON preferences file and back. Saving copies the settings
 * into a plain document, builds an ordered tree of nodes from it and writes that as indented text.
 * Loading goes the other way: a strict parse, typed reading that stops at the first error, then
 * applying whatever the document holds over the current settings. One table of fields per profile
 * object drives its writing, reading and cleaning, so the three stay in step. The state passed to
 * both directions ties them together: it limits loading to one attempt, holds the last saved
 * document and protects a file that could not be read.
 */
#include "viewer/prefs.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <array>
#include <span>
#include <system_error>

namespace plexa::viewer::prefs {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ------------------------------------------------------------------ numbers

namespace {
// Digits and decimal exponent of the shortest round-trip form: v = 0.D × 10^kk.
template <class F>
std::string format_shortest(F v, int max_exp, int min_exp) {
  // JSON has no NaN or infinity. The reader refuses null for a profile number, which is why
  // prefs_document replaces such values before they get here.
  if (!std::isfinite(v)) return "null";
  // The longest shortest-form double in scientific notation has 24 characters, so the buffer
  // cannot run out and the error code needs no look.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  // The sign is taken off first so that the digit count below is not thrown out by it.
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  // The exponent comes with a sign and at least two digits, such as e+01 or e-03; stoi takes both
  // the sign and the leading zero.
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  const int len = static_cast<int>(digits.size());
  // kk is where the decimal point falls, counted from the first digit, and k the number of zeros
  // to add after the last one. 12.5 arrives as 1.25e+01, so the digits are 125, kk is 2 and k is
  // -1.
  const int kk = exp + 1;
  const int k = kk - len;
  std::string out = sign;
  // Negative zero keeps its sign and is written as -0.0.
  if (digits == "0") return sign + "0.0";
  if (k >= 0 && kk <= max_exp) {
    // Whole numbers: 300 has the digit 3 and k = 2, giving 300.0. The trailing .0 keeps the value
    // a floating-point number for a JSON reader.
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= max_exp) {
    // The point falls inside the digits: 125 with kk = 2 gives 12.5. As k is negative here, at
    // least one digit is left after the point.
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > min_exp && kk <= 0) {
    // Small values get leading zeros: 0.05 has the digit 5 and kk = -1, so one zero stands between
    // the point and the digit.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (len == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    // Beyond the plain range one digit stands before the point, so the exponent is kk - 1: 1.5e20
    // has kk = 21 and is written 1.5e20.
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}
}  // namespace

// The limits set where plain notation ends: 1e15 is written 1000000000000000.0 but 1e16 stays
// 1e16, and 0.00001 is plain while 1e-6 is not.
std::string format_f64(double v) { return format_shortest(v, 16, -5); }
// Formatted as a float rather than widened first, so 0.1f is written 0.1 and not
// 0.10000000149011612. Plain notation runs from 0.000001 up to values below 1e13.
std::string format_f32(float v) { return format_shortest(v, 13, -6); }

// ------------------------------------------------------------------ writing

namespace {

// A small ordered tree; numbers are kept as their finished text.
struct Node {
  // The kind decides which of the fields below the writer looks at; the others stay empty. A node
  // made without a kind is null.
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::string text;  // number text or string value
  std::vector<Node> items;
  // A vector rather than a map, so that keys come out in the order they were added and the file
  // keeps a steady layout.
  std::vector<std::pair<std::string, Node>> members;

  static Node null() { return {}; }
  static Node boolean(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.b = v;
    return n;
  }
  // The text goes into the file unquoted and unchecked, so it must already be a valid JSON number,
  // or the null that the formatters give for a non-finite value.
  static Node number(std::string t) {
    Node n;
    n.kind = Kind::Number;
    n.text = std::move(t);
    return n;
  }
  static Node string(std::string t) {
    Node n;
    n.kind = Kind::String;
    n.text = std::move(t);
    return n;
  }
  static Node array() {
    Node n;
    n.kind = Kind::Array;
    return n;
  }
  static Node object() {
    Node n;
    n.kind = Kind::Object;
    return n;
  }
  // Appends without looking for the key: adding one twice writes it twice, which parse refuses
  // nearly everywhere. Returns the node itself so that calls can be chained.
  Node& add(std::string key, Node v) {
    members.emplace_back(std::move(key), std::move(v));
    return *this;
  }
};

// Escapes what JSON does not allow raw inside a string. Bytes from 0x80 up pass through unchanged,
// so UTF-8 text stays readable in the file.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, because with a signed char the bytes of a multi-byte character would be negative and
  // fall under the control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes the node where the output stands: the caller has already put the indentation or the key
// before it, and depth is used for the lines inside and the closing bracket. No line break follows
// the last bracket.
void write_node(std::string& out, const Node& n, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(2 * d), ' '); };
  switch (n.kind) {
    case Node::Kind::Null: out += "null"; break;
    case Node::Kind::Bool: out += n.b ? "true" : "false"; break;
    case Node::Kind::Number: out += n.text; break;
    case Node::Kind::String: write_string(out, n.text); break;
    case Node::Kind::Array:
      if (n.items.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        indent(depth + 1);
        write_node(out, n.items[i], depth + 1);
        // JSON allows no trailing comma, so the last item gets the line break alone.
        out += i + 1 < n.items.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "]";
      break;
    case Node::Kind::Object:
      if (n.members.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        indent(depth + 1);
        write_string(out, n.members[i].first);
        out += ": ";
        write_node(out, n.members[i].second, depth + 1);
        out += i + 1 < n.members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "}";
      break;
  }
}

Node rgb_node(const Rgb& c) {
  Node a = Node::array();
  for (int v : {c.r, c.g, c.b}) a.items.push_back(Node::number(std::to_string(v)));
  return a;
}
Node f64(double v) { return Node::number(format_f64(v)); }
Node f32(float v) { return Node::number(format_f32(v)); }

// Written from their field tables (with the readers, below).
Node profile_node(const ModalityProfile& p);

// Writes what read_trace_style reads back. A channel lists just what it overrides: no colour or
// width means none was set, and a solid dash is left out. A label without overrides still appears,
// as an empty object.
Node trace_style_node(const TraceStyle& t) {
  Node o = Node::object();
  o.add("scheme", Node::string(to_string(t.scheme)));
  o.add("single_color", rgb_node(t.single_color));
  o.add("width", f32(t.width)).add("opacity", f32(t.opacity));
  Node ch = Node::object();
  for (const auto& [label, cs] : t.channels) {
    Node c = Node::object();
    if (cs.color) c.add("color", rgb_node(*cs.color));
    if (cs.width) c.add("width", f32(*cs.width));
    if (cs.dash != LineDash::Solid) c.add("dash", Node::string(to_string(cs.dash)));
    ch.add(label, std::move(c));
  }
  o.add("channels", std::move(ch));
  return o;
}

}  // namespace

// Builds the whole tree before writing any text. A setting the document lacks is written as null,
// which read_document takes as absent. The fields monochrome_channels and trace_width are accepted
// on reading but not written, since trace_style carries the same choices.
std::string serialize(const ViewerPrefsIo& doc) {
  Node root = Node::object();
  Node presets = Node::array();
  for (const auto& p : doc.marker_presets) {
    Node o = Node::object();
    o.add("text", Node::string(p.text)).add("keybinding", Node::string(p.keybinding));
    o.add("color", p.color ? rgb_node(*p.color) : Node::null());
    presets.items.push_back(std::move(o));
  }
  root.add("marker_presets", std::move(presets));
  root.add("window_sec", doc.window_sec ? f64(*doc.window_sec) : Node::null());
  root.add("dynamics", doc.dynamics ? Node::string(to_string(*doc.dynamics)) : Node::null());
  Node profiles = Node::null();
  // Either all five profiles are written or a single null, because read_profiles refuses an object
  // that lacks one of them.
  if (doc.profiles) {
    profiles = Node::object();
    profiles.add("eeg", profile_node(doc.profiles->eeg)).add("eog", profile_node(doc.profiles->eog));
    profiles.add("emg", profile_node(doc.profiles->emg)).add("ecg", profile_node(doc.profiles->ecg));
    profiles.add("fnirs", profile_node(doc.profiles->fnirs));
  }
  root.add("profiles", std::move(profiles));
  root.add("scale", doc.scale ? f64(*doc.scale) : Node::null());
  root.add("trace_style", doc.trace_style ? trace_style_node(*doc.trace_style) : Node::null());
  root.add("psd_width_ratio", doc.psd_width_ratio ? f32(*doc.psd_width_ratio) : Node::null());
  Node hidden = Node::array();
  for (const auto& h : doc.hidden_channels) hidden.items.push_back(Node::string(h));
  root.add("hidden_channels", std::move(hidden));
  root.add("snapshot_path", doc.snapshot_path ? Node::string(*doc.snapshot_path) : Node::null());
  std::string out;
  write_node(out, root, 0);
  return out;
}

// ------------------------------------------------------------------ the document of the state

namespace {
// The replacement used for every non-finite number; finite values pass unchanged, however large or
// small.
double finite_or(double v, double d) { return std::isfinite(v) ? v : d; }
float finite_or(float v, float d) { return std::isfinite(v) ? v : d; }

// Non-finite numbers replaced by those of `d`, from the field table.
ModalityProfile sane(const ModalityProfile& p, const ModalityProfile& d);
}  // namespace

// Takes a snapshot of the settings fit for writing and comparing. Every setting that serialize
// writes is filled in, so a saved file spells out values that equal the defaults too.
ViewerPrefsIo prefs_document(const ViewerSettings& settings) {
  const ViewerPrefs& p = settings.prefs;
  const ViewerPrefs defaults;
  ViewerPrefsIo doc;
  for (const auto& m : p.marker_presets) {
    std::optional<Rgb> c;
    // The file holds no alpha; apply gives each preset colour it reads an alpha of 255.
    if (m.color) c = Rgb{m.color->r, m.color->g, m.color->b};
    doc.marker_presets.push_back({m.text, m.key, c});
  }
  doc.window_sec = finite_or(p.window_sec, defaults.window_sec);
  doc.dynamics = p.dynamics;
  const ModalityProfiles& dp = defaults.profiles;
  // The optional must hold a value before the arrows below may reach into it.
  doc.profiles = ModalityProfiles{};
  doc.profiles->eeg = sane(p.profiles.eeg, dp.eeg);
  doc.profiles->eog = sane(p.profiles.eog, dp.eog);
  doc.profiles->emg = sane(p.profiles.emg, dp.emg);
  doc.profiles->ecg = sane(p.profiles.ecg, dp.ecg);
  doc.profiles->fnirs = sane(p.profiles.fnirs, dp.fnirs);
  doc.scale = finite_or(p.scale, defaults.scale);
  TraceStyle ts = p.trace_style;
  // The fallback for width and opacity is a fixed 1, not the value in the defaults.
  ts.width = finite_or(ts.width, 1.0f);
  ts.opacity = finite_or(ts.opacity, 1.0f);
  // A channel's own width is optional, so a non-finite one is dropped rather than replaced, and
  // the channel then has no width of its own.
  for (auto& [label, cs] : ts.channels)
    if (cs.width && !std::isfinite(*cs.width)) cs.width.reset();
  doc.trace_style = std::move(ts);
  doc.psd_width_ratio = finite_or(p.psd_width_ratio, defaults.psd_width_ratio);
  doc.hidden_channels.assign(p.hidden_channels.begin(), p.hidden_channels.end());  // a set: byte order
  doc.snapshot_path = settings.snapshot.snapshot_dir;
  return doc;
}

// Lays the document over the settings: whatever it lacks stays as it is, so a partial file changes
// just the values it names. Nothing here can fail, which is why read_at calls it after the whole
// document has been accepted.
void apply(const ViewerPrefsIo& doc, ViewerSettings& settings) {
  ViewerPrefs& p = settings.prefs;
  // An empty list counts as nothing said and keeps the current presets; a list with entries
  // replaces them all rather than adding to them.
  if (!doc.marker_presets.empty()) {
    p.marker_presets.clear();
    for (const auto& m : doc.marker_presets) {
      std::optional<Rgba> c;
      if (m.color) c = Rgba{m.color->r, m.color->g, m.color->b, 255};
      p.marker_presets.push_back({m.text, m.keybinding, c});
    }
  }
  if (doc.window_sec) p.window_sec = *doc.window_sec;
  if (doc.dynamics) p.dynamics = *doc.dynamics;
  if (doc.profiles) p.profiles = *doc.profiles;
  if (doc.scale) p.scale = *doc.scale;
  // A trace_style in the document replaces the whole style, and the two single fields below are
  // then ignored.
  if (doc.trace_style) {
    p.trace_style = *doc.trace_style;
  } else {
    // A stored false leaves the colour scheme alone, since it does not say which other scheme to
    // use.
    if (doc.monochrome_channels && *doc.monochrome_channels) p.trace_style.scheme = ColorScheme::Monochrome;
    if (doc.trace_width) p.trace_style.width = *doc.trace_width;
  }
  if (doc.psd_width_ratio) p.psd_width_ratio = *doc.psd_width_ratio;
  if (!doc.hidden_channels.empty()) p.hidden_channels = {doc.hidden_channels.begin(), doc.hidden_channels.end()};
  // A path of nothing but blanks is passed over. The trimming serves the test alone: an accepted
  // path is stored as written.
  if (doc.snapshot_path && !util::trim(*doc.snapshot_path).empty()) settings.snapshot.snapshot_dir = *doc.snapshot_path;
}

// ------------------------------------------------------------------ reading

namespace {

// Thrown by fail from any depth of the readers and caught in parse, which turns it into an
// ordinary error value. It does not derive from std::exception, so a reader called outside parse
// needs its own handler for this type.
struct SchemaError {
  std::string message;
};

// An empty path means the document itself, and the message then names no place.
std::string where(const std::string& at) { return at.empty() ? std::string() : " at `" + at + "`"; }
[[noreturn]] void fail(const std::string& what, const std::string& at) { throw SchemaError{what + where(at)}; }

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    // The library keeps signed and unsigned integers as separate types; both end up here.
    default: return "an integer";
  }
}
// Builds messages such as: invalid type: a string, expected a number at `scale`.
[[noreturn]] void wrong(const Json& v, const char* expected, const std::string& at) {
  fail("invalid type: " + type_name(v) + ", expected " + expected, at);
}

// Hands its argument back, so a check and the use of the value fit in one expression.
const Json& object(const Json& v, const std::string& at) {
  if (!v.is_object()) wrong(v, "an object", at);
  return v;
}
// Returns nullptr for a missing key, but a pointer to the value when the key is there and holds
// null; callers that treat both alike must test for it. The pointer is good as long as the object
// lives.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// Checks presence alone. A key holding null passes here and is refused by the typed reader that
// follows.
const Json& required(const Json& obj, const char* key, const std::string& at) {
  const Json* m = member(obj, key);
  if (!m) fail(std::string("missing field `") + key + "`", at);
  return *m;
}
// Builds the dotted paths used in errors; list positions are joined like keys, as in
// marker_presets.0.text.
std::string join(const std::string& at, const std::string& key) { return at.empty() ? key : at + "." + key; }

// Integers are welcome too, so a hand-edited 10 reads the same as 10.0.
double number(const Json& v, const std::string& at) {
  if (!v.is_number()) wrong(v, "a number", at);
  return v.get<double>();
}
float number32(const Json& v, const std::string& at) { return static_cast<float>(number(v, at)); }
bool boolean(const Json& v, const std::string& at) {
  if (!v.is_boolean()) wrong(v, "a boolean", at);
  return v.get<bool>();
}
std::string string(const Json& v, const std::string& at) {
  if (!v.is_string()) wrong(v, "a string", at);
  return v.get<std::string>();
}
std::uint64_t unsigned_int(const Json& v, const std::string& at) {
  // Must come first: the library's integer test is true for unsigned values as well, so after this
  // line it picks out signed ones such as -3, which get a message about the value rather than the
  // type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) fail("invalid value: " + v.dump() + ", expected a non-negative integer", at);
  wrong(v, "a non-negative integer", at);
}
Rgb rgb(const Json& v, const std::string& at) {
  if (!v.is_array()) wrong(v, "an array of three integers", at);
  if (v.size() != 3) fail("invalid length " + std::to_string(v.size()) + ", expected 3 colour components", at);
  std::uint8_t c[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = v[i];
    // Floating-point values are refused, even 255.0. The last test compares unsigned values as
    // they are, since one too large for a signed 64-bit integer would not survive the conversion
    // used in the others.
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255 ||
        (e.is_number_unsigned() && e.get<std::uint64_t>() > 255))
      fail("invalid value: " + e.dump() + ", expected an integer 0 to 255", join(at, std::to_string(i)));
    c[i] = static_cast<std::uint8_t>(e.get<std::int64_t>());
  }
  return {c[0], c[1], c[2]};
}
template <class E>
E enumeration(const Json& v, std::span<const std::pair<const char*, E>> names, const std::string& at) {
  std::string s = string(v, at);
  // Names must match exactly, upper and lower case included.
  for (const auto& [n, e] : names)
    if (s == n) return e;
  // The error lists the accepted names in table order, for example `Soft`, `Elim`, `LinAtten`.
  std::string list;
  for (const auto& [n, e] : names) list += (list.empty() ? "`" : ", `") + std::string(n) + "`";
  fail("unknown variant `" + s + "`, expected one of " + list, at);
}

// Lets callers write the names as a braced list, from which the span version cannot be called. The
// list lives until the call returns, so the span over it stays valid. The enum type has to be
// named by the caller, as nested braces give nothing to deduce it from.
template <class E>
E enumeration(const Json& v, std::initializer_list<std::pair<const char*, E>> names, const std::string& at) {
  return enumeration(v, std::span<const std::pair<const char*, E>>(names.begin(), names.size()), at);
}

// ------------------------------------------------------------------ the field tables

// One member of a settings object: its key, whether a document must have it, how it is written and
// read, and how a non-finite number is replaced (none: nothing to replace). One table per object does
// the writing, the reading and the replacing, in the order of the file.
template <class T>
struct Field {
  const char* key;
  // A missing required key fails the whole document; a missing optional one leaves the member at
  // its default.
  bool required;
  // Plain function pointers, so the lambdas put here may not capture anything.
  Node (*write)(const T&);
  void (*read)(const Json&, T&, const std::string& at);
  void (*sanitize)(T&, const T& defaults);
};

// Declared for its type alone and not defined: it works out the class from a member pointer, so
// &AtarParams::beta gives AtarParams.
template <class T, class V>
T owner_of(V T::*);
template <auto M>
using Owner = decltype(owner_of(M));

// The member pointer is a template argument rather than a parameter. That way the three lambdas
// know it without capturing it, and each field needs one short row in its table.
template <auto M>
Field<Owner<M>> f64_field(const char* key, bool required) {
  using T = Owner<M>;
  return {key, required, [](const T& o) { return f64(o.*M); },
          [](const Json& v, T& o, const std::string& at) { o.*M = number(v, at); },
          [](T& o, const T& d) { o.*M = finite_or(o.*M, d.*M); }};
}
template <auto M>
Field<Owner<M>> bool_field(const char* key, bool required) {
  using T = Owner<M>;
  return {key, required, [](const T& o) { return Node::boolean(o.*M); },
          [](const Json& v, T& o, const std::string& at) { o.*M = boolean(v, at); }, nullptr};
}
// `names` lists every value; the first is written for one it does not list.
template <auto M, const auto& names>
Field<Owner<M>> enum_field(const char* key, bool required) {
  using T = Owner<M>;
  return {key, required,
          [](const T& o) {
            for (const auto& [n, e] : names)
              if (e == o.*M) return Node::string(n);
            return Node::string(names[0].first);
          },
          [](const Json& v, T& o, const std::string& at) {
            using E = typename std::remove_cvref_t<decltype(names)>::value_type::second_type;
            // The enum type is taken from the table's own pairs, because it cannot be deduced from
            // an array passed where a span is expected.
            o.*M = enumeration<E>(v, names, at);
          },
          nullptr};
}

template <class T, std::size_t N>
Node write_fields(const std::array<Field<T>, N>& fields, const T& o) {
  Node n = Node::object();
  // The order of the table is the order of the keys in the file.
  for (const auto& f : fields) n.add(f.key, f.write(o));
  return n;
}
template <class T, std::size_t N>
T read_fields(const std::array<Field<T>, N>& fields, const Json& v, const std::string& at) {
  object(v, at);
  // Starts from the type's own defaults, which is what an optional member missing from the
  // document keeps.
  T o;
  // Walks the table, not the document, so keys without a row are passed over. A key that is
  // present goes to its reader even when it holds null, and most readers refuse that.
  for (const auto& f : fields)
    if (const Json* m = f.required ? &required(v, f.key, at) : member(v, f.key)) f.read(*m, o, join(at, f.key));
  return o;
}
// Works on a copy, so the live settings keep their values and just the saved document is cleaned.
template <class T, std::size_t N>
T sane_fields(const std::array<Field<T>, N>& fields, const T& o, const T& defaults) {
  T out = o;
  for (const auto& f : fields)
    if (f.sanitize) f.sanitize(out, defaults);
  return out;
}

// enum_field takes these tables by reference as a template argument, which needs an object with
// static storage. The order matters: the first entry is the one written for a value not listed.
constexpr std::array<std::pair<const char*, AtarMode>, 3> kAtarModes = {
    {{"Soft", AtarMode::Soft}, {"Elim", AtarMode::Elim}, {"LinAtten", AtarMode::LinAtten}}};
constexpr std::array<std::pair<const char*, NormalizationMode>, 2> kNormalizations = {
    {{"Individual", NormalizationMode::Individual}, {"Common", NormalizationMode::Common}}};

// Every member optional.
const std::array<Field<AtarParams>, 12>& atar_fields() {
  using A = AtarParams;
  // Built at the first call and shared from then on. The size must match the number of rows: with
  // too few, the array ends in an empty entry whose null function pointers the loops above would
  // call.
  static const std::array<Field<A>, 12> fields = {
      enum_field<&A::mode, kAtarModes>("mode", false),
      f64_field<&A::beta>("beta", false),
      f64_field<&A::k1_scale>("k1_scale", false),
      f64_field<&A::k2_ratio>("k2_ratio", false),
      f64_field<&A::window_sec>("window_sec", false),
      f64_field<&A::ipr_low>("ipr_low", false),
      f64_field<&A::ipr_high>("ipr_high", false),
      // A name the signal library does not know stands for the default wavelet.
      Field<A>{"wavelet", false, [](const A& p) { return Node::string(std::string(p.wavelet.name())); },
               [](const Json& v, A& p, const std::string& at) {
                 // An unknown name is accepted quietly, but a value that is not a string still
                 // fails the document.
                 auto w = tavrin::wavelet::Wavelet::from_name(string(v, at));
                 p.wavelet = w ? *w : tavrin::wavelet::Wavelet::at(kDefaultWaveletIndex);
               },
               nullptr},
      // null: the deepest level.
      Field<A>{"max_level", false,
               [](const A& p) { return p.max_level ? Node::number(std::to_string(*p.max_level)) : Node::null(); },
               [](const Json& v, A& p, const std::string& at) {
                 if (!v.is_null()) p.max_level = unsigned_int(v, at);
               },
               nullptr},
      f64_field<&A::control_c>("control_c", false),
      f64_field<&A::bf>("bf", false),
      f64_field<&A::gf>("gf", false),
  };
  return fields;
}

// Every member required but `atar`.
const std::array<Field<ModalityProfile>, 12>& profile_fields() {
  using P = ModalityProfile;
  // A new row marked required makes every file without that key fail to parse, and read_at then
  // moves the file aside; an optional row keeps such files readable. The atar row hands its object
  // to the other table, so errors inside it carry the full path, such as profiles.eeg.atar.beta.
  static const std::array<Field<P>, 12> fields = {
      enum_field<&P::normalization, kNormalizations>("normalization", true),
      f64_field<&P::sensitivity>("sensitivity", true),
      f64_field<&P::scale>("scale", true),
      bool_field<&P::filter_enabled>("filter_enabled", true),
      f64_field<&P::filter_low>("filter_low", true),
      f64_field<&P::filter_high>("filter_high", true),
      bool_field<&P::notch_enabled>("notch_enabled", true),
      f64_field<&P::notch_freq>("notch_freq", true),
      bool_field<&P::atar_enabled>("atar_enabled", true),
      Field<P>{"atar", false, [](const P& p) { return write_fields(atar_fields(), p.atar); },
               [](const Json& v, P& p, const std::string& at) { p.atar = read_fields(atar_fields(), v, at); },
               // The library's defaults, whatever the profile's.
               [](P& p, const P&) { p.atar = sane_fields(atar_fields(), p.atar, AtarParams{}); }},
      bool_field<&P::gate_by_contact>("gate_by_contact", true),
      bool_field<&P::show_psd>("show_psd", true),
  };
  return fields;
}

Node profile_node(const ModalityProfile& p) { return write_fields(profile_fields(), p); }
ModalityProfile sane(const ModalityProfile& p, const ModalityProfile& d) { return sane_fields(profile_fields(), p, d); }
ModalityProfile read_profile(const Json& v, const std::string& at) { return read_fields(profile_fields(), v, at); }

// All five profiles must be present, each complete, or the document fails; there is no mixing of
// stored and default profiles.
ModalityProfiles read_profiles(const Json& v, const std::string& at) {
  object(v, at);
  ModalityProfiles p;
  p.eeg = read_profile(required(v, "eeg", at), join(at, "eeg"));
  p.eog = read_profile(required(v, "eog", at), join(at, "eog"));
  p.emg = read_profile(required(v, "emg", at), join(at, "emg"));
  p.ecg = read_profile(required(v, "ecg", at), join(at, "ecg"));
  p.fnirs = read_profile(required(v, "fnirs", at), join(at, "fnirs"));
  return p;
}

// Each member may be missing and then keeps its default, but one that holds null is an error. The
// exceptions are a channel's color and width, where null means not set.
TraceStyle read_trace_style(const Json& v, const std::string& at) {
  object(v, at);
  TraceStyle t;
  if (const Json* m = member(v, "scheme"))
    t.scheme = enumeration<ColorScheme>(*m,
                                        {{"distinct", ColorScheme::Distinct},
                                         {"by_region", ColorScheme::ByRegion},
                                         {"colorblind_safe", ColorScheme::ColorblindSafe},
                                         {"monochrome", ColorScheme::Monochrome},
                                         {"single_color", ColorScheme::SingleColor}},
                                        join(at, "scheme"));
  if (const Json* m = member(v, "single_color")) t.single_color = rgb(*m, join(at, "single_color"));
  if (const Json* m = member(v, "width")) t.width = number32(*m, join(at, "width"));
  if (const Json* m = member(v, "opacity")) t.opacity = number32(*m, join(at, "opacity"));
  if (const Json* m = member(v, "channels")) {
    std::string cat = join(at, "channels");
    object(*m, cat);
    for (const auto& [label, cv] : m->items()) {
      std::string lat = join(cat, label);
      object(cv, lat);
      ChannelStyle cs;
      if (const Json* c = member(cv, "color"); c && !c->is_null()) cs.color = rgb(*c, join(lat, "color"));
      if (const Json* w = member(cv, "width"); w && !w->is_null()) cs.width = number32(*w, join(lat, "width"));
      if (const Json* d = member(cv, "dash"))
        cs.dash = enumeration<LineDash>(
            *d, {{"solid", LineDash::Solid}, {"dashed", LineDash::Dashed}, {"dotted", LineDash::Dotted}},
            join(lat, "dash"));
      t.channels[label] = cs;
    }
  }
  return t;
}

// Turns parsed JSON into the document, or throws SchemaError at the first value that does not fit.
// Nothing reaches the settings from here, so a failure halfway has no effect on them.
ViewerPrefsIo read_document(const Json& root) {
  object(root, "");
  ViewerPrefsIo doc;
  // Treats null like a missing key, the counterpart of the nulls serialize writes for unset
  // values.
  auto opt = [&](const char* key) -> const Json* {
    const Json* m = member(root, key);
    return m && !m->is_null() ? m : nullptr;
  };
  // The lists are looked up without that leniency: serialize writes an empty list rather than
  // null, and a null here is an error.
  if (const Json* m = member(root, "marker_presets")) {
    if (!m->is_array()) wrong(*m, "an array", "marker_presets");
    for (std::size_t i = 0; i < m->size(); ++i) {
      std::string at = "marker_presets." + std::to_string(i);
      const Json& e = object((*m)[i], at);
      MarkerPresetIo p;
      p.text = string(required(e, "text", at), join(at, "text"));
      p.keybinding = string(required(e, "keybinding", at), join(at, "keybinding"));
      if (const Json* c = member(e, "color"); c && !c->is_null()) p.color = rgb(*c, join(at, "color"));
      doc.marker_presets.push_back(std::move(p));
    }
  }
  if (const Json* m = opt("window_sec")) doc.window_sec = number(*m, "window_sec");
  if (const Json* m = opt("dynamics"))
    doc.dynamics =
        enumeration<DynamicsMode>(*m, {{"Stable", DynamicsMode::Stable}, {"Flow", DynamicsMode::Flow}}, "dynamics");
  if (const Json* m = opt("profiles")) doc.profiles = read_profiles(*m, "profiles");
  if (const Json* m = opt("scale")) doc.scale = number(*m, "scale");
  if (const Json* m = opt("trace_style")) doc.trace_style = read_trace_style(*m, "trace_style");
  if (const Json* m = opt("monochrome_channels")) doc.monochrome_channels = boolean(*m, "monochrome_channels");
  if (const Json* m = opt("trace_width")) doc.trace_width = number32(*m, "trace_width");
  if (const Json* m = opt("psd_width_ratio")) doc.psd_width_ratio = number32(*m, "psd_width_ratio");
  if (const Json* m = member(root, "hidden_channels")) {
    if (!m->is_array()) wrong(*m, "an array", "hidden_channels");
    for (std::size_t i = 0; i < m->size(); ++i)
      doc.hidden_channels.push_back(string((*m)[i], "hidden_channels." + std::to_string(i)));
  }
  if (const Json* m = opt("snapshot_path")) doc.snapshot_path = string(*m, "snapshot_path");
  return doc;
}

}  // namespace

// Checks in two steps, first the JSON itself and then its shape, and returns either a complete
// document or one message. No part of a faulty document is handed out.
std::expected<ViewerPrefsIo, std::string> parse(std::string_view text) {
  // A label repeated inside the channel styles replaces the earlier one; anywhere else a repeated
  // key is an error.
  auto parsed = util::parse_json_strict(text, [](const std::vector<std::string>& path) {
    // True makes a repeated key an error. The exemption covers the object that holds the labels
    // and goes no deeper: within one channel's style the path has three parts, so a repeated width
    // there is refused.
    return !(path.size() == 2 && path[0] == "trace_style" && path[1] == "channels");
  });
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return read_document(*parsed);
  } catch (const SchemaError& e) { return std::unexpected(e.message); }
}

// ------------------------------------------------------------------ the file

std::optional<fs::path> prefs_path() {
  const auto& dirs = paths::project_dirs();
  // Without a known directory there is no path: loading then keeps the defaults, and saving logs a
  // warning instead of writing.
  if (!dirs) return std::nullopt;
  return dirs->config_dir / kPrefsFile;
}

void read(ViewerSettings& settings, ViewerPrefsState& st) { read_at(prefs_path(), settings, st); }

// Loads the file over the settings, which should hold the defaults at this point, as every failure
// simply leaves them untouched.
void read_at(const std::optional<fs::path>& file, ViewerSettings& settings, ViewerPrefsState& st) {
  if (st.prefs_loaded) return;
  // Set before anything can fail, so an unreadable file is reported once rather than at each call.
  st.prefs_loaded = true;
  if (!file) return;
  std::error_code ec;
  // Looks at the link itself, not its target: a link pointing nowhere counts as present and goes
  // on to the read instead of passing silently for a first start.
  if (fs::symlink_status(*file, ec).type() == fs::file_type::not_found) return;  // the defaults, silently
  auto text = paths::read_text(*file, paths::kMaxPrefsBytes);
  if (!text) {
    logging::warn(kTarget, "viewer prefs unreadable ({}); using defaults and keeping the file until a setting changes",
                  text.error());
    // Tells save_at not to write over the file until a setting differs from the first document it
    // is given.
    st.keep_unreadable_file = true;
    return;
  }
  if (!util::valid_utf8(*text)) {
    // Kept for the user rather than written over at the first save.
    if (!paths::move_aside(*file, "viewer prefs file", "not readable as UTF-8 text")) st.keep_unreadable_file = true;
    return;
  }
  auto doc = parse(*text);
  if (!doc) {
    if (!paths::move_aside(*file, "viewer prefs file", doc.error())) st.keep_unreadable_file = true;
    return;
  }
  apply(*doc, settings);
}

void save(const ViewerSettings& settings, ViewerPrefsState& st) { save_at(prefs_path(), settings, st); }

// Can be called often: it writes only when the document differs from the last one recorded.
// Loading records none, so the first call after a good load writes the file even if nothing was
// changed.
void save_at(const std::optional<fs::path>& file, const ViewerSettings& settings, ViewerPrefsState& st) {
  ViewerPrefsIo doc = prefs_document(settings);
  if (st.last_saved_prefs && *st.last_saved_prefs == doc) return;
  // The first call with a kept file records the settings as a baseline and writes nothing. A later
  // call with the same settings stops at the comparison above; one with a changed setting gets
  // past both tests, clears the flag and replaces the file.
  if (st.keep_unreadable_file && !st.last_saved_prefs) {
    st.last_saved_prefs = std::move(doc);
    return;
  }
  st.keep_unreadable_file = false;
  if (!file) {
    logging::warn(kTarget, "no ProjectDirs available; viewer preferences will not survive a restart");
  } else {
    fs::path dir = file->parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, and asking for a directory with an empty name would
    // report an error. A directory that already exists is not one.
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) {
      logging::warn(kTarget, "viewer prefs dir {} could not be created: {}", paths::to_lossy_string(dir), ec.message());
    } else if (auto w = paths::write_atomic(*file, serialize(doc)); !w) {
      logging::warn(kTarget, "viewer prefs write {} failed: {}", paths::to_lossy_string(*file), w.error().message());
    }
  }
  // Recorded even when nothing could be written, so the same failure is not logged again at every
  // call; the next attempt comes with the next changed setting.
  st.last_saved_prefs = std::move(doc);
}

// Removes the file and leaves the state alone. A last saved document kept there still counts, so
// save_at does not create the file again until a setting changes.
void remove_file_at(const std::optional<fs::path>& file) {
  if (!file) return;
  std::error_code ec;
  // Removing a file that is not there returns false without an error, so that case logs nothing.
  if (fs::remove(*file, ec)) {
    logging::info(kTarget, "viewer prefs file {} removed", paths::to_lossy_string(*file));
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    logging::warn(kTarget, "viewer prefs file {} could not be removed: {}", paths::to_lossy_string(*file),
                  ec.message());
  }
}

}  // namespace plexa::viewer::prefs
