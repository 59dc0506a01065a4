/*
 * Turns HTTP responses into typed errors and gives those errors their text, equality and generic
 * platform form. check() returns on success, or picks a case from the status and throws the error
 * built by that case's factory. The constructor stores the bare case name as text; collision() and
 * server() then fill in their values and rebuild it, so that what() can hand out a stored string.
 */
#include "FinderClientError.h"

#include "FinderConstants.h"
#include "Foundation/Text.h"
#include "RecordCoding.h"

namespace zolvin {

const char* caseName(FinderClientError::Case c) {
    switch (c) {
        case FinderClientError::Case::collision:
            return "collision";
        case FinderClientError::Case::server:
            return "server";
        case FinderClientError::Case::unreachable:
            return "unreachable";
        case FinderClientError::Case::notFound:
            return "notFound";
        case FinderClientError::Case::notEmpty:
            return "notEmpty";
        case FinderClientError::Case::anchorExpired:
            return "anchorExpired";
        case FinderClientError::Case::noSpace:
            return "noSpace";
        case FinderClientError::Case::notAllowed:
            return "notAllowed";
    }
    // Reached only by a number outside the enum, since the switch names each case.
    return "unknown";
}

FinderClientError::FinderClientError(Case c) : case_(c), text_(caseName(c)) {}

FinderClientError FinderClientError::collision(std::optional<PhoneEntry> existing) {
    FinderClientError e(Case::collision);
    e.existing_ = std::move(existing);
    // Must follow the assignment of existing_: what() returns text_, which would otherwise stay
    // the bare "collision".
    e.text_ = e.text();
    return e;
}

FinderClientError FinderClientError::server(std::int64_t status, std::string message) {
    FinderClientError e(Case::server);
    e.status_ = status;
    e.message_ = std::move(message);
    e.text_ = e.text();
    return e;
}

std::string FinderClientError::text() const {
    switch (case_) {
        case Case::collision:
            return existing_ ? "collision(" + toJSON(*existing_) + ")" : "collision(nil)";
        case Case::server:
            return "server(" + std::to_string(status_) + ", " + message_ + ")";
        default:
            return caseName(case_);
    }
}

// Only the values that belong to the case count. Two collisions are equal when both lack an entry
// or hold equal ones; two server messages may differ in how their characters are composed.
bool operator==(const FinderClientError& a, const FinderClientError& b) {
    if (a.case_ != b.case_) return false;
    switch (a.case_) {
        case FinderClientError::Case::collision:
            return a.existing_ == b.existing_;
        case FinderClientError::Case::server:
            return a.status_ == b.status_ && zk::canonicallyEqual(a.message_, b.message_);
        default:
            return true;
    }
}

zk::PlatformError FinderClientError::platformError() const {
    return zk::PlatformError("ZolvinFinderAPI.FinderClientError", static_cast<int>(case_),
                             {{zk::kLocalizedDescriptionKey, zk::Value(text())}});
}

void check(const zk::HTTPURLResponse& response, const std::string* body) {
    long status = response.statusCode;
    if (status >= 200 && status <= 299) return;
    switch (status) {
        // These three share one case and the status is not kept, so a catcher cannot tell them
        // apart.
        case 401:
        case 423:
        case 503:
            throw FinderClientError::unreachable();
        case 403:
            throw FinderClientError::notAllowed();
        case 404:
            throw FinderClientError::notFound();
        case 410:
            throw FinderClientError::anchorExpired();
        case 507:
            throw FinderClientError::noSpace();
        case 409: {
            auto reason = response.value(FinderAPI::kReasonHeader);
            // The header is judged before the body. A missing or different reason falls through to
            // a collision, with or without an entry.
            if (reason && *reason == "not-empty") throw FinderClientError::notEmpty();
            std::optional<PhoneEntry> existing;
            if (body) {
                try {
                    existing = JSONDecoder::shared().decode<PhoneEntry>(*body);
                } catch (const zk::DecodingError&) {
                    // An unreadable body means no entry, not another error.
                }
            }
            throw FinderClientError::collision(std::move(existing));
        }
        default:
            break;
    }
    std::string message;
    // The cut is at 200 bytes, not characters, so it may split the last character; the decoding
    // therefore has to be the lossy one. A shorter body is taken whole, and a null one leaves the
    // message empty.
    if (body) message = zk::decodeUTF8Lossy(std::string_view(*body).substr(0, 200));
    throw FinderClientError::server(status, std::move(message));
}

}  // namespace zolvin
