#pragma once
// Value-or-error for outcomes a caller decides on, and for environment failures that
// travel up to the one place that reports them.
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wendal {

class JsonWriter;

// Structured detail behind an error message (database fields, JSON offsets, ...).
// Callers that decide on a kind downcast with Error::as.
struct ErrorDetail {
    virtual ~ErrorDetail() = default;
    // The detail as one JSON object, for the management API's "innerError". Each kind
    // writes its own fields, so that the reporter need not know the kinds of every layer;
    // a kind with nothing to show an operator writes {}.
    virtual void writeJson(JsonWriter& w) const;
};

struct Error {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;

    Error() = default;
    explicit Error(std::string msg, std::shared_ptr<const ErrorDetail> d = nullptr)
        : message(std::move(msg)), detail(std::move(d)) {}

    template <class D>
    const D* as() const { return dynamic_cast<const D*>(detail.get()); }

    // A new error that puts context in front of this one and keeps its detail.
    Error wrap(const std::string& context) const { return Error(context + ": " + message, detail); }

    // The detail's JSON object; {} without one.
    void writeJson(JsonWriter& w) const;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(error_); return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace wendal
