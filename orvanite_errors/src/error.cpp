// Error values: construction, context chaining and chain rendering.
#include "orvanite/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvanite {

namespace {

// Builds error values and walks their cause chains. The factories wrap a text, a kind and a system
// number in one MessageError level, and the context functions put a new level on top by building
// another Error, leaving the one they are called on unchanged. Readers such as chain, full_message
// and out_of_memory start at the outermost level and follow cause() until it is null.
const char* io_kind_name(IoKind kind) {
    switch (kind) {
    case IoKind::Other: return "Other";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::Unsupported: return "Unsupported";
    }
    return "Other";
}

// Numbers without a case become Other, and ENOMEM is one of them, so out_of_memory has to test the
// number and not the kind.
IoKind kind_of_errno(int code) {
    switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
    }
}

} // namespace

std::string MessageError::debug() const {
    std::string out = "Error { kind: ";
    out += io_kind_name(kind_);
    // Zero stands for no system number, so the field is left out.
    if (os_code_ != 0) out += ", code: " + std::to_string(os_code_);
    out += ", message: \"" + text_ + "\" }";
    return out;
}

std::string AnnotatedMessage::debug() const {
    std::string out = "AnnotatedMessage { message: \"" + message_ + "\", notes: [";
    for (std::size_t i = 0; i < notes_.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + notes_[i] + "\"";
    }
    return out + "] }";
}

Error Error::msg(std::string text) { return Error(MessageError(std::move(text))); }

Error Error::io(IoKind kind, std::string text) { return Error(MessageError(std::move(text), kind)); }

Error Error::from_errno(int code, std::string text) {
    // Only an empty text is replaced by the system's description with the number appended; a
    // caller's own text stays as given, and the number is then found only through os_code().
    if (text.empty()) {
        text = std::strerror(code);
        text += " (os error " + std::to_string(code) + ")";
    }
    return Error(MessageError(std::move(text), kind_of_errno(code), code));
}

Error Error::context(std::string text) const { return context(Error::msg(std::move(text))); }

// Takes just the information of the outer error, so a cause it already had is dropped. Copying
// this error copies two shared pointers, so the levels below are shared, not duplicated.
Error Error::context(Error outer) const { return Error(outer.info_, std::make_shared<const Error>(*this)); }

Error Error::with_cause(Error cause) const { return Error(info_, std::make_shared<const Error>(std::move(cause))); }

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e; e = e->cause()) out.push_back(e->message());
    return out;
}

std::string Error::full_message(std::string_view separator) const {
    std::string out;
    for (const Error* e = this; e; e = e->cause()) {
        // The separator goes before each level but the outermost, so a lone error carries none.
        if (e != this) out += separator;
        out += e->message();
    }
    return out;
}

Error out_of_memory_error() { return Error(MessageError(std::string(kOutOfMemory), IoKind::Other, ENOMEM)); }

bool says_out_of_memory(std::string_view text) {
    // The converter says it with a capital.
    if (text.size() < kOutOfMemory.size()) return false;
    // Only the text is lowered, since the constant is already lower case. The cast matters because
    // tolower is undefined for negative char values.
    for (std::size_t i = 0; i < kOutOfMemory.size(); i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kOutOfMemory[i]) return false;
    return true;
}

bool out_of_memory(const Error& e) {
    for (const Error* level = &e; level; level = level->cause())
        if (level->os_code() == ENOMEM || says_out_of_memory(level->message())) return true;
    return false;
}

} // namespace orvanite
