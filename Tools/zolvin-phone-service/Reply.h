#pragma once
// What an endpoint answers: a reply that fits in memory, or a file whose
// bytes the connection streams from disk. Plus the answers several
// endpoints share, so that one failure reads the same wherever it happens.

#include <ostream>  // before Beast's status, which uses it without including it

#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "FileSystem.h"
#include "PhoneEntry.h"

namespace zolvin::service {

using Status = boost::beast::http::status;

// One answer that fits in memory.
struct Reply {
    Status status = Status::ok;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A file to send: opened, checked to be a regular file, with the entry that
// describes it (its size being the number of bytes to send).
struct FileReply {
    Fd file;
    PhoneEntry entry;
};

using Answer = std::variant<Reply, FileReply>;

// A line of text and its status.
Reply text(Status status, std::string message);
Reply json(std::string body, Status status = Status::ok);
// 409 for a folder that still holds entries, with the reason header.
Reply notEmpty();
// How a failed file-system call is answered.
Reply failure(std::error_code error);
Reply missingKey(std::string_view key);

}  // namespace zolvin::service
