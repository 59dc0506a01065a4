#pragma once
// The HTTP client of the phone file service. An immutable value: the base
// address, the token and the session every request goes through. Every
// endpoint operation is a lazy task; it suspends (never blocks a thread)
// while the service answers, and fails by throwing FinderClientError, the
// platform's cancelled URL error, zk::CancellationError or zk::DecodingError.
//
// Arguments are taken by value: a task may run after the caller's locals are
// gone. The client itself must outlive the task (the provider copies it into
// each task before calling it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Foundation/Progress.h"
#include "Foundation/Value.h"
#include "PhoneRecords.h"
#include "Tasks/Task.h"
#include "URLLoading/URLError.h"
#include "URLLoading/URLRequest.h"

namespace zk {
class URLSession;
}

namespace zolvin {

struct DownloadResult {
    std::string location;  // the file, directly inside the folder asked for
    PhoneEntry entry;
};

// A piece of a file's contents: the file holds bytes [first, first + length)
// of the contents that `entry` describes.
struct RangeDownloadResult {
    std::string location;  // directly inside the folder asked for
    PhoneEntry entry;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

class FinderClient {
  public:
    // Throws std::invalid_argument for a port outside 0...65535, for which no
    // base address can be formed.
    FinderClient(std::int64_t port, std::string token, zk::URLSession& session);
    // From a domain's user information: "port" must be an integer (a whole
    // number), "token" text. Anything else, or no user information, gives no
    // client. Never throws.
    static std::optional<FinderClient> fromUserInfo(const std::optional<zk::Dictionary>& userInfo,
                                                    zk::URLSession& session);
    // The process-wide session every client of the extension uses.
    static zk::URLSession& sharedSession();

    const std::string& base() const { return base_; }
    const std::string& token() const { return token_; }
    zk::URLSession& session() const { return *session_; }

    // The request builder: base + path, query sorted by key with values
    // percent-encoded against the RFC 3986 unreserved set, the token header,
    // a 60-second timeout.
    zk::URLRequest request(std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& query) const;

    // Metadata queries.
    zk::Task<PhoneEntry> item(std::string id) const;
    zk::Task<PhoneListing> list(std::string id) const;
    zk::Task<PhoneListing> workingSet() const;
    zk::Task<std::string> anchor() const;
    zk::Task<PhoneChanges> changes(std::string since) const;

    // Transfers. A progress object, when given, gets the transfer's progress
    // as a child covering all its units, and its cancellation handler cancels
    // the transfer.
    zk::Task<DownloadResult> download(std::string id, std::string into,
                                      std::shared_ptr<zk::Progress> progress) const;
    // Asks for bytes [first, first + length) with a Range request (length
    // > 0). A 206 answer must name, in Content-Range, a range that starts at
    // or before `first`, holds bytes past it, and ends within the entry's
    // size, with a body of that length; a 200 answer is the whole contents
    // (a service without ranges); a 416 answer (the contents shrank) is
    // followed by a download of the whole contents.
    zk::Task<RangeDownloadResult> downloadRange(std::string id, std::uint64_t first,
                                                std::uint64_t length, std::string into,
                                                std::shared_ptr<zk::Progress> progress) const;
    // As downloadRange, but the body goes straight into the caller's file
    // `fd` at its own offset (a 206's Content-Range start, a 200's 0), and
    // only when the answer's entry has content version `version`: an answer
    // of another version writes nothing and comes back with that entry and
    // length 0. `written(offset, length)` is told, on the shared pool, each
    // time more of the body [offset, offset + length) is in the file, all of
    // it before the task ends. The result's location is empty. A length of 0
    // asks for the whole contents.
    zk::Task<RangeDownloadResult> downloadRangeInto(
        std::string id, std::uint64_t first, std::uint64_t length, int fd, std::string version,
        std::function<void(std::uint64_t offset, std::uint64_t length)> written,
        std::shared_ptr<zk::Progress> progress) const;
    zk::Task<PhoneEntry> upload(std::string file, std::string parent, std::string name,
                                std::shared_ptr<zk::Progress> progress) const;
    zk::Task<PhoneEntry> replaceContents(std::string of, std::string with,
                                         std::shared_ptr<zk::Progress> progress) const;

    // Folder, move and delete requests. delete_ is the service's delete.
    zk::Task<PhoneEntry> makeFolder(std::string parent, std::string name) const;
    zk::Task<PhoneEntry> move(std::string id, std::string to, std::string name) const;
    zk::Task<void> delete_(std::string id, bool recursive) const;

    // The image bytes, or none when the service has no thumbnail (404).
    zk::Task<std::optional<zk::Data>> thumbnail(std::string id) const;

  private:
    // request() with one query item.
    zk::URLRequest request(std::string_view method, std::string_view path, std::string_view key,
                           std::string_view value) const;
    // Everything of request() but the query.
    zk::URLRequest requestWithoutQuery(std::string_view method, std::string_view path) const;
    static void appendQueryItem(std::string& url, bool first, std::string_view key,
                                std::string_view value);
    // Called while `e` is being handled: rethrows a cancellation as it is,
    // and reports any other URL-loading failure as unreachable.
    [[noreturn]] static void rethrowLoadingFailure(const zk::URLError& e);
    // Sends the request and waits for the whole answer. A cancelled request
    // keeps its URLError; any other URL-loading failure becomes unreachable.
    zk::Task<std::pair<zk::Data, zk::HTTPURLResponse>> data(zk::URLRequest request) const;
    // data(), then check(), then the shared decoder.
    template <typename T>
    zk::Task<T> json(zk::URLRequest request) const;
    // Uploads the file as the request's body and decodes the entry answered.
    zk::Task<PhoneEntry> send(std::string file, zk::URLRequest request,
                              std::shared_ptr<zk::Progress> progress) const;

    std::string base_;
    std::string token_;
    zk::URLSession* session_;  // process-wide, never destroyed
};

}  // namespace zolvin
