// Error values shared by every host-side component.
//
// An `Error` is a cheap, copyable value: one piece of information (its own
// text, an optional I/O kind and operating-system error number, and a concrete
// type that callers may test for) plus an optional cause, which is itself an
// `Error`. Adding context wraps an error as the cause of a new one, so a chain
// reads from the outermost description down to the root failure.
//
// `Expected<T>` holds either a value or an `Error`; `Expected<void>` is the
// success-or-error result.
//
//   Expected<int> parse(std::string_view);
//   auto n = parse(text);
//   if (!n) return n.error().context("bad configuration");
//   use(*n);
//
// Typed errors derive from `ErrorInfo`; an `Error` built from one can be
// tested with `is<T>()` / `as<T>()` (its own level) or `find<T>()` (any level).
#pragma once

#include <cassert>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvanite {

// Kinds of I/O failure that callers branch on.
enum class IoKind {
    Other,
    NotFound,
    PermissionDenied,
    UnexpectedEof,
    Interrupted,
    WriteZero,
    InvalidInput,
    InvalidData,
    Unsupported,
};

// The information one level of an error chain carries. Derive from it for
// errors that callers need to recognise by type.
class ErrorInfo {
public:
    virtual ~ErrorInfo() = default;
    // The display text of this level alone (no causes).
    virtual std::string message() const = 0;
    // A developer-facing form naming the type and its fields.
    virtual std::string debug() const { return message(); }
    virtual IoKind io_kind() const { return IoKind::Other; }
    // The operating-system error number behind this level, 0 when none.
    virtual int os_code() const { return 0; }
};

// A plain text error, optionally with an I/O kind and an OS error number.
class MessageError final : public ErrorInfo {
public:
    explicit MessageError(std::string text, IoKind kind = IoKind::Other, int os_code = 0)
        : text_(std::move(text)), kind_(kind), os_code_(os_code) {}
    std::string message() const override { return text_; }
    std::string debug() const override;
    IoKind io_kind() const override { return kind_; }
    int os_code() const override { return os_code_; }

private:
    std::string text_;
    IoKind kind_;
    int os_code_;
};

class [[nodiscard]] Error {
public:
    template <class T>
    requires std::derived_from<std::decay_t<T>, ErrorInfo>
    Error(T info) // NOLINT: implicit on purpose, `return SomeError{...};`
        : info_(std::make_shared<std::decay_t<T>>(std::move(info))) {}

    // A plain message.
    static Error msg(std::string text);
    // An I/O error of a given kind.
    static Error io(IoKind kind, std::string text);
    // An error from an operating-system error number; the text defaults to
    // the system's description of the number. The kind is derived from it.
    static Error from_errno(int code, std::string text = {});

    // A new error with `text` whose cause is this error.
    Error context(std::string text) const;
    // A new error with the information of `outer` whose cause is this error.
    Error context(Error outer) const;
    // This error with `cause` attached below its own level (replacing any
    // cause it had).
    Error with_cause(Error cause) const;

    std::string message() const { return info_->message(); }
    std::string debug() const { return info_->debug(); }
    IoKind io_kind() const { return info_->io_kind(); }
    int os_code() const { return info_->os_code(); }
    const ErrorInfo& info() const { return *info_; }

    // The next error down the chain, or null.
    const Error* cause() const { return cause_.get(); }
    // The messages of this error and every cause, outermost first.
    std::vector<std::string> chain() const;
    // The whole chain joined with `separator`.
    std::string full_message(std::string_view separator = ": ") const;

    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(info_.get());
    }
    template <class T>
    bool is() const {
        return as<T>() != nullptr;
    }
    // The first level of the chain whose information is a T, or null.
    template <class T>
    const T* find() const {
        for (const Error* e = this; e; e = e->cause())
            if (const T* t = e->as<T>()) return t;
        return nullptr;
    }

private:
    Error(std::shared_ptr<const ErrorInfo> info, std::shared_ptr<const Error> cause)
        : info_(std::move(info)), cause_(std::move(cause)) {}

    std::shared_ptr<const ErrorInfo> info_;
    std::shared_ptr<const Error> cause_;
};

// What every program says, first, when the system refused it memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// That refusal as an error value (the system's ENOMEM), for a caller that
// caught it as an exception.
Error out_of_memory_error();
// Whether the system refusing memory is among the causes of `e`: an
// ENOMEM, or a level whose text begins with `kOutOfMemory` in either case
// (as the engines' aborts say it). What failed for want of memory is said
// as that, not as whatever the failure looked like from outside.
bool out_of_memory(const Error& e);
// Whether a message (one level's text) says so.
bool says_out_of_memory(std::string_view text);

// A text with notes attached; serves as the context text of an error. It
// displays as its message alone.
class AnnotatedMessage final : public ErrorInfo {
public:
    explicit AnnotatedMessage(std::string message, std::vector<std::string> notes = {})
        : message_(std::move(message)), notes_(std::move(notes)) {}
    void add_note(std::string note) { notes_.push_back(std::move(note)); }
    const std::vector<std::string>& notes() const { return notes_; }
    std::string message() const override { return message_; }
    std::string debug() const override;

private:
    std::string message_;
    std::vector<std::string> notes_;
};

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(const T& value) : v_(std::in_place_index<0>, value) {}
    Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires(std::constructible_from<T, U&&> && !std::same_as<std::decay_t<U>, T> &&
             !std::same_as<std::decay_t<U>, Error> && !std::derived_from<std::decay_t<U>, ErrorInfo> &&
             !std::same_as<std::decay_t<U>, Expected<T>>) Expected(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class E>
    requires std::derived_from<std::decay_t<E>, ErrorInfo> Expected(E info)
        : v_(std::in_place_index<1>, Error(std::move(info))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    template <class U>
    T value_or(U&& other) const& {
        return has_value() ? std::get<0>(v_) : T(std::forward<U>(other));
    }

    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    Error error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    // On failure, wrap the error with a context text; a value passes.
    Expected context(std::string text) && {
        if (has_value()) return std::move(*this);
        return error().context(std::move(text));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}
    template <class E>
    requires std::derived_from<std::decay_t<E>, ErrorInfo> Expected(E info) : error_(Error(std::move(info))) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    const Error& error() const& {
        assert(!has_value());
        return *error_;
    }
    Error error() && {
        assert(!has_value());
        return std::move(*error_);
    }

    Expected context(std::string text) && {
        if (has_value()) return {};
        return error_->context(std::move(text));
    }

private:
    std::optional<Error> error_;
};

// Shorthand for a successful `Expected<void>`.
inline Expected<void> ok() { return {}; }

} // namespace orvanite
