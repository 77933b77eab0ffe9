/*
 * Result<T> holds either a value or an Error in one variant, and ok() reports which one is
 * present. Asking for the side that is absent aborts the process, so callers test ok() first.
 * Result<void> keeps only an optional error text and is a success when that text is empty.
 */
#pragma once
// A value or an error text: failures a user or a page can cause travel as values.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function returning Result<T> can return a plain value or
  // make_error(...) directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // check() runs first through the comma operator, so a wrong access aborts instead of throwing
  // std::bad_variant_access.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    if (ok()) std::abort();
    return std::get<1>(v_).text;
  }

 private:
  void check() const {
    if (!ok()) std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error.text)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    if (ok()) std::abort();
    return *err_;
  }

 private:
  std::optional<std::string> err_;
};

}  // namespace qv
