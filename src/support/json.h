#pragma once
// JSON for the store file, the update manifest and command arguments.
//
// Writers: json_compact and json_pretty give the exact text layout of the store file and the
// replies (no final newline, two-space indentation, non-ASCII kept as UTF-8).
//
// Strict reader: the caller declares a record's fields and gets the filled record or an
// error text. Duplicate keys of declared fields are refused, unknown members are skipped
// whatever their value, and a u64 is told apart from other numbers:
//
//   struct Watch { std::string id; std::optional<std::string> folderId; uint64_t since; };
//   const qv::json::Reader<Watch> watch = qv::json::RecordReader<Watch>("Watch")
//       .field("id", &Watch::id)
//       .field("folderId", &Watch::folderId)    // std::optional: may be missing or null
//       .field("since", &Watch::since)
//       .accept_array_form();                   // also [id, folderId, since]
//   qv::Result<Watch> w = qv::json::read_text(text, watch);
//   // w.error(): "missing field `since`", "duplicate field `id`",
//   //            "invalid type: string \"x\", expected u64",
//   //            "invalid value: integer `-1`, expected u64", ...
//
// The same reader works on an already parsed value (read_value), with the same texts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qv::json {

// ---- writers ----

// One line, no spaces: {"a":1,"b":[]}.
std::string json_compact(const nlohmann::ordered_json& value);
std::string json_compact(const nlohmann::json& value);
// Two spaces per level, ": " between key and value, "[]" / "{}" for empty containers.
std::string json_pretty(const nlohmann::ordered_json& value);
std::string json_pretty(const nlohmann::json& value);

// ---- value descriptions, as the reader's error texts give them ----

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "map",
// "sequence", "byte array".
std::string describe_value(const nlohmann::json& value);
std::string describe_value(const nlohmann::ordered_json& value);
// "invalid type: {}, expected {}" with the value described.
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);
std::string invalid_type_text(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid value: {}, expected {}".
std::string invalid_value_text(const nlohmann::json& found, std::string_view expected);
std::string invalid_value_text(const nlohmann::ordered_json& found, std::string_view expected);
// "missing field `{}`", "duplicate field `{}`".
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);

// The "expected" part of the texts for each kind of value.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

// ---- strict reader ----

namespace detail {

// One reading step: the first token of a value. Containers continue with keys, member or
// element values and their end, which the frame pushed by start() receives.
struct Event {
  enum Kind { null, boolean, integer, unsigned_integer, floating, string, object, array, binary };
  Kind kind = null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string* s = nullptr;  // the string's text; a reader may move it out
};

std::string describe(const Event& e);

class Parse;

// What is being read inside one open object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool key(std::string& name, Parse& p);
  virtual bool value(const Event& e, Parse& p) = 0;
  virtual bool end(Parse& p) = 0;
};

// How to read one kind of value into a target object (type-erased).
class ValueReader {
 public:
  virtual ~ValueReader() = default;
  // Consumes the first event of a value into `target`; an object or array pushes a frame.
  // Returns false after recording an error in `p`.
  virtual bool start(void* target, const Event& e, Parse& p) const = 0;
  // A missing member leaves the target empty instead of failing.
  virtual bool may_be_missing() const { return false; }
  virtual std::string expected() const = 0;
};

class Parse {
 public:
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }
  bool type_error(const Event& e, std::string_view expected);
  bool value_error(const Event& e, std::string_view expected);
  void push(std::unique_ptr<Frame> frame) { frames.push_back(std::move(frame)); }

  std::vector<std::unique_ptr<Frame>> frames;
  std::optional<std::string> error;
};

// Skips a value of any kind.
bool skip_value(const Event& e, Parse& p);

// Runs a whole document or value through `root`, filling `target`.
Result<void> read_text_into(std::string_view text, const ValueReader& root, void* target);
Result<void> read_value_into(const nlohmann::json& value, const ValueReader& root, void* target);
Result<void> read_value_into(const nlohmann::ordered_json& value, const ValueReader& root, void* target);

std::shared_ptr<const ValueReader> string_reader();
std::shared_ptr<const ValueReader> bool_reader();
std::shared_ptr<const ValueReader> u64_reader();
std::shared_ptr<const ValueReader> any_reader();

template <class T>
class OptionalReader final : public ValueReader {
 public:
  explicit OptionalReader(std::shared_ptr<const ValueReader> inner) : inner_(std::move(inner)) {}
  bool start(void* target, const Event& e, Parse& p) const override {
    auto& out = *static_cast<std::optional<T>*>(target);
    if (e.kind == Event::null) {
      out.reset();
      return true;
    }
    return inner_->start(&out.emplace(), e, p);
  }
  bool may_be_missing() const override { return true; }
  std::string expected() const override { return inner_->expected(); }

 private:
  std::shared_ptr<const ValueReader> inner_;
};

template <class T>
class ArrayReader final : public ValueReader {
 public:
  explicit ArrayReader(std::shared_ptr<const ValueReader> element) : element_(std::move(element)) {}
  bool start(void* target, const Event& e, Parse& p) const override {
    if (e.kind != Event::array) return p.type_error(e, kExpectSequence);
    auto* out = static_cast<std::vector<T>*>(target);
    out->clear();
    p.push(std::make_unique<Elements>(out, element_.get()));
    return true;
  }
  std::string expected() const override { return std::string(kExpectSequence); }

 private:
  class Elements final : public Frame {
   public:
    Elements(std::vector<T>* out, const ValueReader* element) : out_(out), element_(element) {}
    bool value(const Event& e, Parse& p) override { return element_->start(&out_->emplace_back(), e, p); }
    bool end(Parse&) override { return true; }

   private:
    std::vector<T>* out_;
    const ValueReader* element_;
  };
  std::shared_ptr<const ValueReader> element_;
};

struct FieldDecl {
  std::vector<std::string> names;  // the field's key first, then its aliases
  std::shared_ptr<const ValueReader> reader;
  void* (*member)(void* record, const void* cookie) = nullptr;
  std::shared_ptr<const void> cookie;  // the member pointer
};

// A record read from an object (declared keys, any order) or, when allowed, from an array
// holding every field in declared order.
class RecordValueReader final : public ValueReader {
 public:
  RecordValueReader(std::string name, std::vector<FieldDecl> fields, bool array_form)
      : name_(std::move(name)), fields_(std::move(fields)), array_form_(array_form) {}
  bool start(void* target, const Event& e, Parse& p) const override;
  std::string expected() const override { return "struct " + name_; }

  const std::vector<FieldDecl>& fields() const { return fields_; }
  void* member(void* record, size_t index) const {
    return fields_[index].member(record, fields_[index].cookie.get());
  }

 private:
  std::string name_;
  std::vector<FieldDecl> fields_;
  bool array_form_;
};

}  // namespace detail

// How to read a T. Cheap to copy; share one per record type.
template <class T>
class Reader {
 public:
  explicit Reader(std::shared_ptr<const detail::ValueReader> impl) : impl_(std::move(impl)) {}
  const detail::ValueReader& impl() const { return *impl_; }
  const std::shared_ptr<const detail::ValueReader>& shared() const { return impl_; }

 private:
  std::shared_ptr<const detail::ValueReader> impl_;
};

// A JSON string.
inline Reader<std::string> string_reader() { return Reader<std::string>(detail::string_reader()); }
// true or false.
inline Reader<bool> bool_reader() { return Reader<bool>(detail::bool_reader()); }
// A whole number from 0 to 2^64 - 1 written without sign, fraction or exponent. A negative
// whole number is an invalid value; a fraction, an exponent, a larger number or another kind
// of value is an invalid type.
inline Reader<uint64_t> u64_reader() { return Reader<uint64_t>(detail::u64_reader()); }
// Any value, kept as it stands (a key given twice keeps its last value).
inline Reader<nlohmann::ordered_json> any_reader() {
  return Reader<nlohmann::ordered_json>(detail::any_reader());
}
// null or a missing member gives nothing; else the inner kind.
template <class T>
Reader<std::optional<T>> optional_reader(const Reader<T>& inner) {
  return Reader<std::optional<T>>(std::make_shared<detail::OptionalReader<T>>(inner.shared()));
}
// An array whose every element is read with `element`.
template <class T>
Reader<std::vector<T>> array_reader(const Reader<T>& element) {
  return Reader<std::vector<T>>(std::make_shared<detail::ArrayReader<T>>(element.shared()));
}

// The reader that a member of type M gets when none is given.
template <class M>
Reader<M> default_reader();
template <class T>
Reader<std::optional<T>> default_reader_for(std::optional<T>*);
template <class T>
Reader<std::vector<T>> default_reader_for(std::vector<T>*);

template <class M>
Reader<M> default_reader() {
  if constexpr (std::is_same_v<M, std::string>) {
    return string_reader();
  } else if constexpr (std::is_same_v<M, bool>) {
    return bool_reader();
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    return u64_reader();
  } else if constexpr (std::is_same_v<M, nlohmann::ordered_json>) {
    return any_reader();
  } else {
    return default_reader_for(static_cast<M*>(nullptr));
  }
}
template <class T>
Reader<std::optional<T>> default_reader_for(std::optional<T>*) {
  return optional_reader(default_reader<T>());
}
template <class T>
Reader<std::vector<T>> default_reader_for(std::vector<T>*) {
  return array_reader(default_reader<T>());
}

// Declares a record's fields in their declared order (also the order of its array form).
// `name` appears in texts as "struct {name}".
template <class T>
class RecordReader {
 public:
  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  // A member read with the default reader of its type; std::optional members may be missing.
  template <class M>
  RecordReader& field(std::string key, M T::*member) {
    return field(std::move(key), member, default_reader<M>());
  }
  // A member read with the given reader (nested records, arrays of records, ...).
  template <class M>
  RecordReader& field(std::string key, M T::*member, const Reader<M>& reader) {
    detail::FieldDecl decl;
    decl.names.push_back(std::move(key));
    decl.reader = reader.shared();
    decl.cookie = std::make_shared<M T::*>(member);
    decl.member = [](void* record, const void* cookie) -> void* {
      return &(static_cast<T*>(record)->*(*static_cast<M T::* const*>(cookie)));
    };
    fields_.push_back(std::move(decl));
    return *this;
  }
  // Another key for the field declared last. The key and its aliases count as one field:
  // giving two of them is a duplicate field, reported under the field's key.
  RecordReader& alias(std::string other_key) {
    fields_.back().names.push_back(std::move(other_key));
    return *this;
  }
  // Also read the record from an array of exactly one element per field, in declared order.
  RecordReader& accept_array_form() {
    array_form_ = true;
    return *this;
  }

  Reader<T> reader() const {
    return Reader<T>(std::make_shared<detail::RecordValueReader>(name_, fields_, array_form_));
  }
  operator Reader<T>() const { return reader(); }

 private:
  std::string name_;
  std::vector<detail::FieldDecl> fields_;
  bool array_form_ = false;
};

// Reads one JSON document: only space, tab, line feed and carriage return may surround the
// value (a byte-order mark is an error). Syntax errors give a text with line and column.
template <class T>
Result<T> read_text(std::string_view text, const Reader<T>& reader) {
  T out{};
  auto r = detail::read_text_into(text, reader.impl(), &out);
  if (!r.ok()) return make_error(r.error());
  return out;
}

// Reads an already parsed value, with the same rules and texts.
template <class T, class J>
Result<T> read_value(const J& value, const Reader<T>& reader) {
  T out{};
  auto r = detail::read_value_into(value, reader.impl(), &out);
  if (!r.ok()) return make_error(r.error());
  return out;
}

}  // namespace qv::json
