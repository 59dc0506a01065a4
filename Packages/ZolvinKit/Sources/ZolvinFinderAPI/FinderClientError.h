#pragma once
// The client's errors, and the judging of every HTTP response of the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Foundation/Error.h"
#include "PhoneEntry.h"
#include "URLLoading/URLRequest.h"

namespace zolvin {

class FinderClientError : public std::exception, public zk::BridgedError {
  public:
    // Case numbers are the error's code in its generic platform form.
    enum class Case : int {
        collision = 0,
        server = 1,
        unreachable = 2,
        notFound = 3,
        notEmpty = 4,
        anchorExpired = 5,
        noSpace = 6,
        notAllowed = 7,
    };

    static FinderClientError collision(std::optional<PhoneEntry> existing);
    static FinderClientError server(std::int64_t status, std::string message);
    static FinderClientError unreachable() { return FinderClientError(Case::unreachable); }
    static FinderClientError notFound() { return FinderClientError(Case::notFound); }
    static FinderClientError notEmpty() { return FinderClientError(Case::notEmpty); }
    static FinderClientError anchorExpired() { return FinderClientError(Case::anchorExpired); }
    static FinderClientError noSpace() { return FinderClientError(Case::noSpace); }
    static FinderClientError notAllowed() { return FinderClientError(Case::notAllowed); }

    Case kind() const { return case_; }
    // collision only: the entry already on the phone, when the service sent it.
    const std::optional<PhoneEntry>& existingEntry() const { return existing_; }
    // server only.
    std::int64_t status() const { return status_; }
    const std::string& message() const { return message_; }

    // The text form: the case name, then for collision and server the values
    // in parentheses, e.g. "server(500, disk busy)" or "notFound".
    std::string text() const;
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const FinderClientError& a, const FinderClientError& b);

    // Generic identity: domain "ZolvinFinderAPI.FinderClientError", code the
    // case number.
    zk::PlatformError platformError() const override;

  private:
    explicit FinderClientError(Case c);
    Case case_;
    std::optional<PhoneEntry> existing_;
    std::int64_t status_ = 0;
    std::string message_;
    std::string text_;
};

const char* caseName(FinderClientError::Case c);

// Judges a response. Returns on 200 to 299, otherwise throws the
// FinderClientError for the status. body is absent when the caller has none
// in memory (a download into a file).
void check(const zk::HTTPURLResponse& response, const std::string* body);
inline void check(const zk::HTTPURLResponse& response, const std::string& body) {
    check(response, &body);
}

}  // namespace zolvin
