/*
 * Reads JSON into typed targets through event-driven readers, and words the error texts about what
 * was found. Text goes through the library's SAX parser (Sax), and an already parsed value is
 * walked depth first (walk). Both turn each value into an Event and feed it to a Driver. The
 * Driver gives the first event to the root ValueReader. A reader that opens an object or array
 * pushes a Frame onto the Parse; later values and keys go to the top frame, and a closing bracket
 * pops it and calls its end. Once the Parse holds an error, every later event is refused, and that
 * error becomes the result.
 */
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qv::json {

namespace {

template <class J>
std::string dump(const J& value, int indent) {
  // Invalid UTF-8 in a string becomes U+FFFD instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The shortest decimal text that reads back as `f`, never in exponent form, with ".0" on
// whole numbers: 1.5 -> "1.5", 1e3 -> "1000.0", 2^64 -> "18446744073709552000.0".
std::string float_text(double f) {
  // The library's own spellings would be "nan" and "inf"; the texts use "NaN", "inf" and "-inf".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double. For example, 1e3 gives "1e+03": the digits are "1", exp is 3 and n is 1, so the first
  // branch writes "1" + "000" + ".0". Likewise 0.025 gives "2.5e-02", and the last branch writes
  // "0." + "0" + "25".
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+02"
  const size_t e_at = sci.find('e');
  std::string out = sci.front() == '-' ? "-" : "";
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c >= '0' && c <= '9') digits += c;
  int exp = 0;
  // from_chars accepts a leading '-' but not '+', so the '+' is skipped.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits + std::string(static_cast<size_t>(exp - (n - 1)), '0') + ".0";
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// A string the way the texts quote it: in double quotes, with \" \\ \n \r \t \0 and \u{..}
// for other control characters.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(s[++i]);  // U+0080..U+009F, the C1 controls
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  out += '"';
  return out;
}

}  // namespace

std::string json_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string json_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string json_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string json_pretty(const nlohmann::json& value) { return dump(value, 2); }

std::string missing_field_text(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field_text(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

namespace detail {

// Names the found value in "invalid type/value" texts. Signed and unsigned both read "integer",
// and a string is quoted through quote_text: the text a"b gives string "a\"b".
std::string describe(const Event& e) {
  switch (e.kind) {
    case Event::null: return "null";
    case Event::boolean: return e.b ? "boolean `true`" : "boolean `false`";
    case Event::integer: return "integer `" + std::to_string(e.i) + "`";
    case Event::unsigned_integer: return "integer `" + std::to_string(e.u) + "`";
    case Event::floating: return "floating point `" + float_text(e.f) + "`";
    case Event::string: return "string " + quote_text(*e.s);
    case Event::object: return "map";
    case Event::array: return "sequence";
    case Event::binary: return "byte array";
  }
  // Reached only for a kind outside the enumeration.
  return "null";
}

// The first event of a parsed value; a string's text is copied into `scratch`.
template <class J>
Event event_of(const J& v, std::string& scratch) {
  using T = nlohmann::detail::value_t;
  Event e;
  switch (v.type()) {
    case T::null:
    // A discarded value is reported as null. Binary values carry no payload in the event.
    case T::discarded: e.kind = Event::null; break;
    case T::boolean: e.kind = Event::boolean; e.b = v.template get<bool>(); break;
    case T::number_integer: e.kind = Event::integer; e.i = v.template get<int64_t>(); break;
    case T::number_unsigned: e.kind = Event::unsigned_integer; e.u = v.template get<uint64_t>(); break;
    case T::number_float: e.kind = Event::floating; e.f = v.template get<double>(); break;
    case T::string:
      e.kind = Event::string;
      scratch = v.template get_ref<const std::string&>();
      e.s = &scratch;
      break;
    case T::binary: e.kind = Event::binary; break;
    case T::object: e.kind = Event::object; break;
    case T::array: e.kind = Event::array; break;
  }
  return e;
}

template <class J>
std::string describe_json(const J& v) {
  std::string scratch;
  return describe(event_of(v, scratch));
}

// The default for frames that ignore names: every key is accepted.
bool Frame::key(std::string&, Parse&) { return true; }

// A wrong kind of value, e.g. "invalid type: string \"x\", expected <expected>".
bool Parse::type_error(const Event& e, std::string_view expected) {
  return fail("invalid type: " + describe(e) + ", expected " + std::string(expected));
}
// The right kind of value outside the range, e.g. a negative integer where U64Reader wants an
// unsigned one.
bool Parse::value_error(const Event& e, std::string_view expected) {
  return fail("invalid value: " + describe(e) + ", expected " + std::string(expected));
}

namespace {

// Swallows the contents of an object or array being skipped. A nested container pushes another
// SkipFrame through skip_value, so the frame stack tracks the depth until the matching end pops
// each one.
class SkipFrame final : public Frame {
 public:
  bool value(const Event& e, Parse& p) override { return skip_value(e, p); }
  bool end(Parse&) override { return true; }
};

class StringReader final : public ValueReader {
 public:
  // The text is moved out of the event. For parsed text it is the parser's own buffer; for a
  // walked value it is the scratch copy.
  bool start(void* target, const Event& e, Parse& p) const override {
    if (e.kind != Event::string) return p.type_error(e, kExpectString);
    *static_cast<std::string*>(target) = std::move(*e.s);
    return true;
  }
  std::string expected() const override { return std::string(kExpectString); }
};

class BoolReader final : public ValueReader {
 public:
  bool start(void* target, const Event& e, Parse& p) const override {
    if (e.kind != Event::boolean) return p.type_error(e, kExpectBool);
    *static_cast<bool*>(target) = e.b;
    return true;
  }
  std::string expected() const override { return std::string(kExpectBool); }
};

class U64Reader final : public ValueReader {
 public:
  bool start(void* target, const Event& e, Parse& p) const override {
    auto& out = *static_cast<uint64_t*>(target);
    if (e.kind == Event::unsigned_integer) {
      out = e.u;
      return true;
    }
    // Parsed text gives a number without a minus as unsigned, so from text only "-0" arrives here
    // as a non-negative integer. A value built in code may hold any non-negative signed integer.
    if (e.kind == Event::integer) {
      if (e.i < 0) return p.value_error(e, kExpectU64);
      out = static_cast<uint64_t>(e.i);  // "-0"
      return true;
    }
    // Fractions, exponents and whole numbers beyond 64 bits arrive as floating point.
    return p.type_error(e, kExpectU64);
  }
  std::string expected() const override { return std::string(kExpectU64); }
};

// Rebuilds any JSON value as ordered_json, keeping the order of members. Objects and arrays push
// frames that write into `out`; only a binary value is refused.
class AnyReader final : public ValueReader {
 public:
  bool start(void* target, const Event& e, Parse& p) const override {
    auto& out = *static_cast<nlohmann::ordered_json*>(target);
    switch (e.kind) {
      case Event::null: out = nullptr; return true;
      case Event::boolean: out = e.b; return true;
      case Event::integer: out = e.i; return true;
      case Event::unsigned_integer: out = e.u; return true;
      case Event::floating: out = e.f; return true;
      case Event::string: out = std::move(*e.s); return true;
      case Event::object:
        out = nlohmann::ordered_json::object();
        p.push(std::make_unique<Members>(&out, this));
        return true;
      case Event::array:
        out = nlohmann::ordered_json::array();
        p.push(std::make_unique<Elements>(&out, this));
        return true;
      case Event::binary: break;
    }
    return p.type_error(e, expected());
  }
  std::string expected() const override { return "any valid JSON value"; }

 private:
  class Members final : public Frame {
   public:
    Members(nlohmann::ordered_json* out, const AnyReader* any) : out_(out), any_(any) {}
    // The name is kept until its value arrives. A repeated name goes through operator[] to the
    // existing member, so the later value overwrites it in the first one's place.
    bool key(std::string& name, Parse&) override {
      key_ = std::move(name);
      return true;
    }
    bool value(const Event& e, Parse& p) override { return any_->start(&(*out_)[key_], e, p); }
    bool end(Parse&) override { return true; }

   private:
    nlohmann::ordered_json* out_;
    const AnyReader* any_;
    std::string key_;
  };
  class Elements final : public Frame {
   public:
    Elements(nlohmann::ordered_json* out, const AnyReader* any) : out_(out), any_(any) {}
    // A null placeholder is appended and then filled through back(). The pointer to it is used
    // only while the child's frame is on top, before the next push_back can move the elements; the
    // same holds for a member inserted by operator[].
    bool value(const Event& e, Parse& p) override {
      out_->push_back(nullptr);
      return any_->start(&out_->back(), e, p);
    }
    bool end(Parse&) override { return true; }

   private:
    nlohmann::ordered_json* out_;
    const AnyReader* any_;
  };
};

// Reads an object into a record by member names. A field may have several names, and the first is
// the one used in messages.
class ObjectFields final : public Frame {
 public:
  ObjectFields(const RecordValueReader* record, void* target)
      : record_(record), target_(target), seen_(record->fields().size(), false) {}

  bool key(std::string& name, Parse& p) override {
    current_ = -1;
    const auto& fields = record_->fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      for (const auto& n : fields[i].names) {
        if (n != name) continue;
        // A repeat is caught through any of a field's names. With names {"a", "b"}, the members
        // "a" then "b" give "duplicate field `a`".
        if (seen_[i]) return p.fail(duplicate_field_text(fields[i].names.front()));
        seen_[i] = true;
        current_ = static_cast<long>(i);
        return true;
      }
    }
    return true;  // an unknown member: its value is skipped
  }
  bool value(const Event& e, Parse& p) override {
    if (current_ < 0) return skip_value(e, p);
    const auto i = static_cast<size_t>(current_);
    return record_->fields()[i].reader->start(record_->member(target_, i), e, p);
  }
  // Only the first unseen field in declaration order is reported. Fields whose reader may be
  // missing keep whatever the target already held.
  bool end(Parse& p) override {
    const auto& fields = record_->fields();
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen_[i] && !fields[i].reader->may_be_missing()) return p.fail(missing_field_text(fields[i].names.front()));
    return true;
  }

 private:
  const RecordValueReader* record_;
  void* target_;
  std::vector<bool> seen_;
  long current_ = -1;
};

// Reads a record from an array, element i into field i.
class ArrayFields final : public Frame {
 public:
  ArrayFields(const RecordValueReader* record, void* target) : record_(record), target_(target) {}

  bool value(const Event& e, Parse& p) override {
    const size_t i = count_++;
    // Surplus elements are still consumed in full, so the final count is the real length. With 3
    // fields and 5 elements, end reports "invalid length 5, expected fewer elements in array".
    if (i >= record_->fields().size()) return skip_value(e, p);  // counted, reported at the end
    return record_->fields()[i].reader->start(record_->member(target_, i), e, p);
  }
  bool end(Parse& p) override {
    const size_t n = record_->fields().size();
    if (count_ > n) return p.fail("invalid length " + std::to_string(count_) + ", expected fewer elements in array");
    if (count_ < n)
      return p.fail("invalid length " + std::to_string(count_) + ", expected " + record_->expected() + " with " +
                    std::to_string(n) + (n == 1 ? " element" : " elements"));
    return true;
  }

 private:
  const RecordValueReader* record_;
  void* target_;
  size_t count_ = 0;
};

// Feeds the events of one value to the root reader and the frames it opens.
class Driver {
 public:
  // The root reader sees only the first event. done_ becomes true once the whole root value is
  // complete: either a scalar accepted with no frame open, or the end that pops the last frame.
  Driver(const ValueReader& root, void* target) : root_(root), target_(target) {}

  bool value(Event e) {
    // After a recorded error every event is refused, so the parser or walk stops at once.
    if (p_.error) return false;
    if (p_.frames.empty()) {
      const bool ok = root_.start(target_, e, p_);
      done_ = ok && p_.frames.empty();
      return ok;
    }
    return p_.frames.back()->value(e, p_);
  }
  // Keys and ends go to frames.back(). Any reader that accepts an object or array event must
  // therefore push a frame.
  bool key(std::string& name) { return p_.frames.back()->key(name, p_); }
  bool end() {
    // The frame is taken off the stack before its end runs, so that end sees its parent on top.
    // The local keeps the frame alive during the call.
    std::unique_ptr<Frame> frame = std::move(p_.frames.back());
    p_.frames.pop_back();
    const bool ok = frame->end(p_);
    done_ = ok && p_.frames.empty();
    return ok;
  }

  bool done() const { return done_; }
  Parse& parse() { return p_; }

 private:
  const ValueReader& root_;
  void* target_;
  Parse p_;
  bool done_ = false;
};

// "at line L column C" for the byte at which the parser stopped.
std::string position_text(std::string_view text, size_t consumed) {
  consumed = std::min(consumed, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return "at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// The parser's own description without its bracketed code and position prefix.
std::string parser_detail(const std::string& what) {
  // The library's message starts with a bracketed exception id and then "parse error at line …: ".
  // Both are removed, leaving the description, and position_text adds the position.
  std::string s = what;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  if (s.rfind("parse error", 0) == 0) {
    const auto colon = s.find(": ");
    if (colon != std::string::npos) s.erase(0, colon + 2);
  }
  return s;
}

// The SAX callbacks of the library. Each callback becomes one Event for the Driver, and returning
// false stops the parse.
class Sax {
 public:
  using J = nlohmann::json;
  Sax(Driver& d, std::string_view text) : d_(d), text_(text) {}

  bool null() { return d_.value(Event{Event::null}); }
  bool boolean(bool b) {
    Event e{Event::boolean};
    e.b = b;
    return d_.value(e);
  }
  bool number_integer(J::number_integer_t i) {
    Event e{Event::integer};
    e.i = i;
    return d_.value(e);
  }
  bool number_unsigned(J::number_unsigned_t u) {
    Event e{Event::unsigned_integer};
    e.u = u;
    return d_.value(e);
  }
  // The number's source text is ignored; only the double is passed on.
  bool number_float(J::number_float_t f, const std::string&) {
    Event e{Event::floating};
    e.f = f;
    return d_.value(e);
  }
  // A pointer to the parser's own string, so a reader may move from it.
  bool string(std::string& s) {
    Event e{Event::string};
    e.s = &s;
    return d_.value(e);
  }
  bool binary(J::binary_t&) { return d_.value(Event{Event::binary}); }
  bool start_object(std::size_t) { return d_.value(Event{Event::object}); }
  bool key(std::string& k) { return d_.key(k); }
  bool end_object() { return d_.end(); }
  bool start_array(std::size_t) { return d_.value(Event{Event::array}); }
  bool end_array() { return d_.end(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const std::string where = position_text(text_, position);
    // A complete value followed by more text is reported as trailing characters. A position past
    // the end means the text stopped inside a value.
    if (d_.done()) {
      syntax_ = "trailing characters " + where;
    } else if (position > text_.size()) {
      syntax_ = "EOF while parsing a value " + where;
    } else {
      syntax_ = parser_detail(ex.what()) + " " + where;
    }
    return false;
  }

  const std::optional<std::string>& syntax_error() const { return syntax_; }

 private:
  Driver& d_;
  std::string_view text_;
  std::optional<std::string> syntax_;
};

// Walks a parsed value without recursion, sending the same events in the same order the text
// parser would: the value, a key before each member, and an end after the last member.
template <class J>
Result<void> walk(const J& root, Driver& d) {
  struct Level {
    const J* node;
    typename J::const_iterator it;
  };
  std::vector<Level> stack;
  std::string scratch;
  // Sends the first event of `v`; an object or array is then walked member by member.
  auto open = [&](const J& v) -> bool {
    const Event e = event_of(v, scratch);
    if (!d.value(e)) return false;
    if (v.is_object() || v.is_array()) stack.push_back(Level{&v, v.cbegin()});
    return true;
  };
  // When the Driver stopped without recording an error, "invalid value" is reported.
  auto failed = [&]() -> Result<void> { return make_error(d.parse().error.value_or("invalid value")); };

  if (!open(root)) return failed();
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.it == top.node->cend()) {
      stack.pop_back();
      if (!d.end()) return failed();
      continue;
    }
    const J& child = *top.it;
    if (top.node->is_object()) {
      // A copy, since the reader may move from the name.
      std::string name = top.it.key();
      if (!d.key(name)) return failed();
    }
    // Advanced before open, so the level resumes at the next child once the child's own level is
    // popped.
    ++top.it;
    if (!open(child)) return failed();  // may grow the stack: `top` is not used after this
  }
  return {};
}

}  // namespace

// A scalar needs nothing more. A container pushes a SkipFrame that absorbs everything up to its
// matching end.
bool skip_value(const Event& e, Parse& p) {
  if (e.kind == Event::object || e.kind == Event::array) p.push(std::make_unique<SkipFrame>());
  return true;
}

// An object is read by member names; an array only when the record allows its array form. Anything
// else is a type error naming expected().
bool RecordValueReader::start(void* target, const Event& e, Parse& p) const {
  if (e.kind == Event::object) {
    p.push(std::make_unique<ObjectFields>(this, target));
    return true;
  }
  if (e.kind == Event::array && array_form_) {
    p.push(std::make_unique<ArrayFields>(this, target));
    return true;
  }
  return p.type_error(e, expected());
}

// Each reader has no state, is created once and is shared by every caller.
std::shared_ptr<const ValueReader> string_reader() {
  static const auto r = std::make_shared<const StringReader>();
  return r;
}
std::shared_ptr<const ValueReader> bool_reader() {
  static const auto r = std::make_shared<const BoolReader>();
  return r;
}
std::shared_ptr<const ValueReader> u64_reader() {
  static const auto r = std::make_shared<const U64Reader>();
  return r;
}
std::shared_ptr<const ValueReader> any_reader() {
  static const auto r = std::make_shared<const AnyReader>();
  return r;
}

// Errors are checked in order: a reader's error first, then the parser's syntax error, then a text
// that ended without a complete value.
Result<void> read_text_into(std::string_view text, const ValueReader& root, void* target) {
  // The parser would skip a byte-order mark; the formats read here do not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("expected value " + position_text(text, 1));
  // The parser takes a NUL byte as the end of the text; a JSON text never contains one, so
  // anything after it must not be silently ignored.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("unexpected NUL byte " + position_text(text, nul + 1));
  }
  Driver d(root, target);
  Sax sax(d, text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax);
  } catch (const nlohmann::json::exception& ex) {
    return make_error(parser_detail(ex.what()));
  }
  if (d.parse().error) return make_error(*d.parse().error);
  if (sax.syntax_error()) return make_error(*sax.syntax_error());
  if (!ok || !d.done()) return make_error("EOF while parsing a value " + position_text(text, text.size()));
  return {};
}

// The same readers applied to an already parsed value. No syntax error can arise here; every error
// comes from a reader.
Result<void> read_value_into(const nlohmann::json& value, const ValueReader& root, void* target) {
  Driver d(root, target);
  return walk(value, d);
}

Result<void> read_value_into(const nlohmann::ordered_json& value, const ValueReader& root, void* target) {
  Driver d(root, target);
  return walk(value, d);
}

}  // namespace detail

// Uses the event wording, so an object reads "map" and an array "sequence".
std::string describe_value(const nlohmann::json& value) { return detail::describe_json(value); }
std::string describe_value(const nlohmann::ordered_json& value) { return detail::describe_json(value); }

// The same text that Parse::type_error builds, for code that checks a parsed value itself.
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string invalid_type_text(const nlohmann::ordered_json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string invalid_value_text(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string invalid_value_text(const nlohmann::ordered_json& found, std::string_view expected) {
  return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

}  // namespace qv::json
