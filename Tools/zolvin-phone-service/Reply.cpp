/*
 * Builds the plain-text and JSON answers and turns errno values into HTTP statuses. Every answer
 * here but the JSON one passes through the text builder, which ends the body with a newline. A
 * full folder and a taken name both give 409, and only the first carries the reason header, so a
 * client can tell them apart.
 */
#include "Reply.h"

#include <cerrno>

#include "FinderConstants.h"

namespace zolvin::service {

Reply text(Status status, std::string message) {
    Reply r;
    r.status = status;
    r.body = std::move(message);
    r.body += '\n';
    return r;
}

Reply json(std::string body, Status status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "application/json";
    return r;
}

Reply notEmpty() {
    Reply r = text(Status::conflict, "the folder is not empty");
    r.headers.emplace_back(std::string(FinderAPI::kReasonHeader), "not-empty");
    return r;
}

Reply failure(std::error_code error) {
    // Only the number is compared, not the category, so the code must hold an errno value. Zero
    // would fall to the default and answer 500.
    switch (error.value()) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return text(Status::not_found, "no such entry");
        case EEXIST:
            return text(Status::conflict, "the name is taken");
        case ENOTEMPTY:
            return notEmpty();
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return text(Status::insufficient_storage, "no space left");
        case EACCES:
        case EPERM:
        case EROFS:
            return text(Status::forbidden, "not allowed: " + error.message());
        case EXDEV:
            return text(Status::forbidden, "cannot move an entry between devices");
        case ENAMETOOLONG:
            return text(Status::bad_request, "the name is too long");
        default:
            return text(Status::internal_server_error, error.message());
    }
}

Reply missingKey(std::string_view key) {
    return text(Status::bad_request, "missing query key \"" + std::string(key) + "\"");
}

}  // namespace zolvin::service
