#include "FinderClient.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <stdexcept>
#include <vector>

#include "FinderClientError.h"
#include "FinderConstants.h"
#include "Foundation/Base64.h"
#include "Foundation/FileManager.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/UUID.h"
#include "RecordCoding.h"
#include "URLLoading/URLSession.h"

namespace zolvin {

namespace {

constexpr double kRequestTimeout = 60;
constexpr double kDownloadTimeout = 300;

constexpr double kUploadTimeout = 3600;

// The entry a download answer carries in its header, once the status passed.
PhoneEntry checkedEntry(const zk::HTTPURLResponse& response) {
    check(response, nullptr);
    auto header = response.value(FinderAPI::kEntryHeader);
    std::optional<std::string> json = header ? zk::base64Decode(*header) : std::nullopt;
    if (!json) throw FinderClientError::server(response.statusCode, "no entry header");
    return JSONDecoder::shared().decode<PhoneEntry>(*json);
}

bool isCancelled(const std::optional<zk::PlatformError>& error) {
    return error && error->domain() == zk::kURLErrorDomain &&
           error->code() == zk::URLError::cancelled;
}

std::optional<zk::PlatformError> widen(std::optional<zk::URLError> error) {
    if (!error) return std::nullopt;
    return zk::PlatformError(std::move(*error));
}

// What a transfer task hands over: its value, the response, the error (a
// URL error, or the error of a step the task's handler took itself).
template <typename Value>
using Completion = std::function<void(std::optional<Value>, std::optional<zk::HTTPURLResponse>,
                                      std::optional<zk::PlatformError>)>;

// How a transfer ended, as a value: the error is raised on the waiting
// coroutine's own thread, never shared across threads as an exception object.
template <typename Value>
struct TransferOutcome {
    enum class Failure { none, cancelled, unreachable };
    std::optional<std::pair<Value, zk::HTTPURLResponse>> result;
    Failure failure = Failure::none;
};

// Starts a transfer task whose ending resumes the waiting coroutine once.
template <typename Value, typename MakeTask>
struct StartTransfer {
    using Outcome = TransferOutcome<Value>;
    std::shared_ptr<zk::Progress> progress;
    MakeTask makeTask;

    void operator()(zk::Resumer<Outcome> resumer) {
        Completion<Value> completion = [resumer](std::optional<Value> value,
                                                 std::optional<zk::HTTPURLResponse> response,
                                                 std::optional<zk::PlatformError> error) {
            Outcome outcome;
            if (value && response)
                outcome.result.emplace(std::move(*value), std::move(*response));
            else
                outcome.failure = isCancelled(error) ? Outcome::Failure::cancelled
                                                     : Outcome::Failure::unreachable;
            resumer.resume(std::move(outcome));
        };
        std::shared_ptr<zk::URLSessionTask> task = makeTask(std::move(completion));
        if (progress) {
            progress->addChild(task->progress(), progress->totalUnitCount());
            progress->setCancellationHandler([task] { task->cancel(); });
        }
        // Once resumed, the task may end and resume the caller at any moment:
        // nothing of the caller's frame is touched afterwards.
        task->resume();
    }
};

// Runs one transfer task and suspends until it ends. The caller's progress,
// when given, gets the task's progress as a child covering all its units at
// this moment, and its cancellation handler cancels the task. A value with a
// response is success; the cancelled URL error becomes zk::CancellationError;
// every other ending is unreachable. No status check is made here.
template <typename Value, typename MakeTask>
zk::Task<std::pair<Value, zk::HTTPURLResponse>> transfer(std::shared_ptr<zk::Progress> progress,
                                                         MakeTask makeTask) {
    using Outcome = TransferOutcome<Value>;
    // A named awaiter: g++ 12 mishandles a prvalue awaiter with non-trivial
    // members as the operand of co_await.
    auto ending = zk::suspendUntilResumed<Outcome>(
        StartTransfer<Value, MakeTask>{std::move(progress), std::move(makeTask)});
    Outcome outcome = co_await ending;
    switch (outcome.failure) {
        case Outcome::Failure::none:
            break;
        case Outcome::Failure::cancelled:
            throw zk::CancellationError();
        case Outcome::Failure::unreachable:
            throw FinderClientError::unreachable();
    }
    co_return std::move(*outcome.result);
}

std::string appendComponent(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The session's file exists only until the task's handler returns, so the
// handler moves it under a fresh UUID name directly inside `into`. The
// session makes its file in `into` itself, so the move is a rename. A
// response with an error status has a body too, and its file is moved like
// any other.
std::shared_ptr<zk::URLSessionTask> makeDownloadTask(zk::URLSession& session,
                                                     const zk::URLRequest& r, std::string into,
                                                     Completion<std::string> done) {
    std::string folder = into;
    return session.downloadTask(
        r, std::move(folder),
        [into = std::move(into), done = std::move(done)](
            std::optional<std::string> temporary, std::optional<zk::HTTPURLResponse> response,
            std::optional<zk::URLError> error) {
            std::optional<std::string> destination;
            if (temporary) destination = appendComponent(into, zk::randomUUIDString());
            if (temporary && destination) {
                try {
                    zk::FileManager::moveItem(*temporary, *destination);
                } catch (const zk::PlatformError& moveError) {
                    return done(std::nullopt, std::move(response), moveError);
                }
            }
            done(std::move(destination), std::move(response), widen(std::move(error)));
        });
}

// What a placed download decided from its answer's headers (on the network
// thread, before the body) and how much of the body reached the file (on the
// pool); read by the waiting coroutine once the task has ended.
struct Placing {
    std::uint64_t first = 0;
    bool ranged = false;
    std::string version;
    bool refused = false;
    std::optional<PhoneEntry> entry;  // of a refused answer
    std::atomic<std::uint64_t> written{0};
};

struct PlacedDownloadTaskMaker {
    zk::URLSession* session;
    zk::URLRequest request;
    int fd;
    std::shared_ptr<Placing> placing;
    std::function<void(std::uint64_t, std::uint64_t)> written;
    std::shared_ptr<zk::URLSessionTask> operator()(Completion<zk::Data> done) const;
};

std::shared_ptr<zk::URLSessionTask> makeUploadTask(zk::URLSession& session, const zk::URLRequest& r,
                                                   const std::string& file,
                                                   Completion<zk::Data> done) {
    return session.uploadTask(r, file,
                              [done = std::move(done)](std::optional<zk::Data> body,
                                                       std::optional<zk::HTTPURLResponse> response,
                                                       std::optional<zk::URLError> error) {
                                  done(std::move(body), std::move(response),
                                       widen(std::move(error)));
                              });
}

// Task makers for the transfer step: named types, so that no lambda with
// owning captures is built inside a coroutine body.
struct DownloadTaskMaker {
    zk::URLSession* session;
    zk::URLRequest request;
    std::string into;
    std::shared_ptr<zk::URLSessionTask> operator()(Completion<std::string> done) const {
        return makeDownloadTask(*session, request, into, std::move(done));
    }
};

struct UploadTaskMaker {
    zk::URLSession* session;
    zk::URLRequest request;
    std::string file;
    std::shared_ptr<zk::URLSessionTask> operator()(Completion<zk::Data> done) const {
        return makeUploadTask(*session, request, file, std::move(done));
    }
};

}  // namespace

FinderClient::FinderClient(std::int64_t port, std::string token, zk::URLSession& session)
    : token_(std::move(token)), session_(&session) {
    if (port < 0 || port > 65535) throw std::invalid_argument("port outside 0...65535");
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/fp/";
}

std::optional<FinderClient> FinderClient::fromUserInfo(
    const std::optional<zk::Dictionary>& userInfo, zk::URLSession& session) {
    if (!userInfo) return std::nullopt;
    auto portValue = userInfo->find(FinderAPI::kPortKey);
    if (portValue == userInfo->end()) return std::nullopt;
    auto port = portValue->second.integer();
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    auto tokenValue = userInfo->find(FinderAPI::kTokenKey);
    if (tokenValue == userInfo->end()) return std::nullopt;
    const std::string* token = tokenValue->second.text();
    if (!token) return std::nullopt;
    return FinderClient(*port, *token, session);
}

zk::URLSession& FinderClient::sharedSession() {
    return zk::URLSession::shared();
}

zk::URLRequest FinderClient::request(std::string_view method, std::string_view path,
                                     const std::map<std::string, std::string>& query) const {
    zk::URLRequest r = requestWithoutQuery(method, path);
    // std::map iterates in ascending key order: the order the service expects.
    bool first = true;
    for (const auto& [key, value] : query) {
        appendQueryItem(r.url, first, key, value);
        first = false;
    }
    return r;
}

zk::URLRequest FinderClient::request(std::string_view method, std::string_view path,
                                     std::string_view key, std::string_view value) const {
    zk::URLRequest r = requestWithoutQuery(method, path);
    appendQueryItem(r.url, true, key, value);
    return r;
}

zk::URLRequest FinderClient::requestWithoutQuery(std::string_view method,
                                                 std::string_view path) const {
    zk::URLRequest r;
    // Room for a query of a usual length: the address is built without
    // growing.
    r.url.reserve(base_.size() + path.size() + 64);
    r.url = base_;
    r.url += path;
    r.httpMethod = std::string(method);
    r.cachePolicy = zk::URLRequest::CachePolicy::useProtocolCachePolicy;
    r.timeoutInterval = kRequestTimeout;
    r.setValue(token_, FinderAPI::kTokenHeader);
    return r;
}

void FinderClient::appendQueryItem(std::string& url, bool first, std::string_view key,
                                   std::string_view value) {
    url += first ? '?' : '&';
    url += key;
    url += '=';
    zk::appendPercentEncoded(url, value, zk::PercentEncoding::urlUnreserved);
}

zk::Task<std::pair<zk::Data, zk::HTTPURLResponse>> FinderClient::data(
    zk::URLRequest request) const {
    try {
        // Every awaited task is a named local, never a temporary of the
        // co_await expression: g++ 12 copies such temporaries bitwise into
        // the frame, which breaks members such as strings.
        auto sending = session_->data(std::move(request));
        co_return co_await sending;
    } catch (const zk::URLError& e) {
        rethrowLoadingFailure(e);
    }
}

void FinderClient::rethrowLoadingFailure(const zk::URLError& e) {
    if (e.errorCode() == zk::URLError::cancelled) throw;  // the one being handled
    throw FinderClientError::unreachable();
}

template <typename T>
zk::Task<T> FinderClient::json(zk::URLRequest request) const {
    // As data(), without a coroutine of its own in between.
    std::optional<std::pair<zk::Data, zk::HTTPURLResponse>> answer;
    try {
        auto sending = session_->data(std::move(request));
        answer.emplace(co_await sending);
    } catch (const zk::URLError& e) {
        rethrowLoadingFailure(e);
    }
    auto& [body, response] = *answer;
    check(response, body);
    co_return JSONDecoder::shared().decodeInPlace<T>(body);
}

// The endpoints below that only build a request and hand it on are plain
// functions, not coroutines: the request is built at once from the arguments,
// and the returned task owns it.
zk::Task<PhoneEntry> FinderClient::item(std::string id) const {
    return json<PhoneEntry>(request("GET", "item", "id", id));
}

zk::Task<PhoneListing> FinderClient::list(std::string id) const {
    return json<PhoneListing>(request("GET", "list", "id", id));
}

zk::Task<PhoneListing> FinderClient::workingSet() const {
    return json<PhoneListing>(request("GET", "workingset", {}));
}

zk::Task<std::string> FinderClient::anchor() const {
    auto asking = json<TextObject>(request("GET", "anchor", std::map<std::string, std::string>()));
    auto object = co_await asking;
    auto it = object.find("anchor");
    co_return it == object.end() ? std::string() : std::move(it->second);
}

zk::Task<PhoneChanges> FinderClient::changes(std::string since) const {
    return json<PhoneChanges>(request("GET", "changes", "anchor", since));
}

zk::Task<DownloadResult> FinderClient::download(std::string id, std::string into,
                                                std::shared_ptr<zk::Progress> progress) const {
    // Braced maps are kept out of coroutine bodies (g++ 12 rejects them there).
    std::map<std::string, std::string> query;
    query.emplace("id", std::move(id));
    zk::URLRequest r = request("GET", "content", query);
    r.timeoutInterval = kDownloadTimeout;
    auto transferring = transfer<std::string>(
        std::move(progress), DownloadTaskMaker{session_, std::move(r), std::move(into)});
    auto [location, response] = co_await transferring;
    try {
        PhoneEntry entry = checkedEntry(response);
        co_return DownloadResult{std::move(location), std::move(entry)};
    } catch (...) {
        // The file was placed for the caller; a failed download leaves none.
        try {
            zk::FileManager::removeItem(location);
        } catch (const zk::PlatformError&) {
        }
        throw;
    }
}

namespace {

// "bytes FIRST-LAST/TOTAL" as [first, last] and total; none for anything
// else (an unknown total "*" included).
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ContentRange> parseContentRange(std::string_view header) {
    constexpr std::string_view unit = "bytes ";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    auto dash = header.find('-');
    auto slash = header.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = decimal(header.substr(0, dash));
    auto last = decimal(header.substr(dash + 1, slash - dash - 1));
    auto total = decimal(header.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

zk::Task<RangeDownloadResult> FinderClient::downloadRange(
    std::string id, std::uint64_t first, std::uint64_t length, std::string into,
    std::shared_ptr<zk::Progress> progress) const {
    std::map<std::string, std::string> query;
    query.emplace("id", id);
    zk::URLRequest r = request("GET", "content", query);
    r.timeoutInterval = kDownloadTimeout;
    r.setValue("bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1),
               "Range");
    auto transferring =
        transfer<std::string>(progress, DownloadTaskMaker{session_, std::move(r), into});
    auto [location, response] = co_await transferring;
    if (response.statusCode == 416) {
        try {
            zk::FileManager::removeItem(location);
        } catch (const zk::PlatformError&) {
        }
        auto whole = download(std::move(id), std::move(into), std::move(progress));
        DownloadResult result = co_await whole;
        const std::uint64_t size = result.entry.size;
        co_return RangeDownloadResult{std::move(result.location), std::move(result.entry), 0, size};
    }
    try {
        PhoneEntry entry = checkedEntry(response);
        RangeDownloadResult result{location, std::move(entry), 0, 0};
        if (response.statusCode == 206) {
            auto range = parseContentRange(response.value("Content-Range").value_or(""));
            if (!range || range->first > first || range->last < first ||
                range->total != result.entry.size)
                throw FinderClientError::server(206, "a Content-Range that does not fit");
            result.first = range->first;
            result.length = range->last - range->first + 1;
        } else {
            result.length = result.entry.size;
        }
        if (fileSize(location) != result.length)
            throw FinderClientError::server(response.statusCode, "a body of another length");
        co_return result;
    } catch (...) {
        try {
            zk::FileManager::removeItem(location);
        } catch (const zk::PlatformError&) {
        }
        throw;
    }
}

std::shared_ptr<zk::URLSessionTask> PlacedDownloadTaskMaker::operator()(
    Completion<zk::Data> done) const {
    // The body goes to the file only when it is the version asked for, and
    // for a 206 only when its range holds the first byte asked for; anything
    // else is judged once the task has ended.
    auto place = [placing = placing](const zk::HTTPURLResponse& response) {
        zk::BodyPlacement where;
        if (response.statusCode != 200 && response.statusCode != 206) return where;
        std::optional<PhoneEntry> entry;
        try {
            entry = checkedEntry(response);
        } catch (...) {
            return where;
        }
        if (entry->contentVersion() != placing->version) {
            placing->refused = true;
            placing->entry = std::move(entry);
            where.kind = zk::BodyPlacement::Kind::refuse;
            return where;
        }
        if (response.statusCode == 206) {
            auto range = parseContentRange(response.value("Content-Range").value_or(""));
            if (!placing->ranged || !range || range->first > placing->first ||
                range->last < placing->first || range->total != entry->size)
                return where;
            where.offset = range->first;
        }
        where.kind = zk::BodyPlacement::Kind::file;
        return where;
    };
    auto landed = [placing = placing, written = written](std::uint64_t offset,
                                                         std::uint64_t length) {
        placing->written.store(length, std::memory_order_relaxed);
        if (written) written(offset, length);
    };
    return session->placedDownloadTask(
        request, fd, std::move(place), std::move(landed),
        [done = std::move(done)](std::optional<zk::Data> body,
                                 std::optional<zk::HTTPURLResponse> response,
                                 std::optional<zk::URLError> error) {
            done(std::move(body), std::move(response), widen(std::move(error)));
        });
}

zk::Task<RangeDownloadResult> FinderClient::downloadRangeInto(
    std::string id, std::uint64_t first, std::uint64_t length, int fd, std::string version,
    std::function<void(std::uint64_t, std::uint64_t)> written,
    std::shared_ptr<zk::Progress> progress) const {
    std::map<std::string, std::string> query;
    query.emplace("id", id);
    zk::URLRequest r = request("GET", "content", query);
    r.timeoutInterval = kDownloadTimeout;
    auto placing = std::make_shared<Placing>();
    placing->first = first;
    placing->ranged = length > 0;
    placing->version = version;
    if (length > 0)
        r.setValue("bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1),
                   "Range");
    auto transferring = transfer<zk::Data>(
        progress, PlacedDownloadTaskMaker{session_, std::move(r), fd, placing, written});
    std::optional<std::pair<zk::Data, zk::HTTPURLResponse>> answer;
    try {
        answer.emplace(co_await transferring);
    } catch (const zk::CancellationError&) {
        // Refused as another version: nothing was written.
        if (!placing->refused || !placing->entry) throw;
    }
    if (!answer) co_return RangeDownloadResult{{}, std::move(*placing->entry), 0, 0};
    auto& [body, response] = *answer;
    if (placing->refused && placing->entry)
        co_return RangeDownloadResult{{}, std::move(*placing->entry), 0, 0};
    if (response.statusCode == 416 && length > 0) {
        auto whole = downloadRangeInto(std::move(id), 0, 0, fd, std::move(version),
                                       std::move(written), std::move(progress));
        co_return co_await whole;
    }
    check(response, body);
    PhoneEntry entry = checkedEntry(response);
    RangeDownloadResult result{{}, std::move(entry), 0, 0};
    if (response.statusCode == 206) {
        auto range = parseContentRange(response.value("Content-Range").value_or(""));
        if (length == 0 || !range || range->first > first || range->last < first ||
            range->total != result.entry.size)
            throw FinderClientError::server(206, "a Content-Range that does not fit");
        result.first = range->first;
        result.length = range->last - range->first + 1;
    } else if (response.statusCode == 200) {
        result.length = result.entry.size;
    } else {
        throw FinderClientError::server(response.statusCode, "an answer without the contents");
    }
    if (placing->written.load(std::memory_order_relaxed) != result.length)
        throw FinderClientError::server(response.statusCode, "a body of another length");
    co_return result;
}

zk::Task<PhoneEntry> FinderClient::send(std::string file, zk::URLRequest request,
                                        std::shared_ptr<zk::Progress> progress) const {
    request.timeoutInterval = kUploadTimeout;
    auto transferring = transfer<zk::Data>(
        std::move(progress), UploadTaskMaker{session_, std::move(request), std::move(file)});
    auto [body, response] = co_await transferring;
    check(response, body);
    co_return JSONDecoder::shared().decode<PhoneEntry>(body);
}

zk::Task<PhoneEntry> FinderClient::upload(std::string file, std::string parent, std::string name,
                                          std::shared_ptr<zk::Progress> progress) const {
    auto r = request("PUT", "content", {{"parent", std::move(parent)}, {"name", std::move(name)}});
    return send(std::move(file), std::move(r), std::move(progress));
}

zk::Task<PhoneEntry> FinderClient::replaceContents(std::string of, std::string with,
                                                   std::shared_ptr<zk::Progress> progress) const {
    auto r = request("PUT", "content", {{"id", std::move(of)}});
    return send(std::move(with), std::move(r), std::move(progress));
}

zk::Task<PhoneEntry> FinderClient::makeFolder(std::string parent, std::string name) const {
    return json<PhoneEntry>(
        request("POST", "folder", {{"parent", std::move(parent)}, {"name", std::move(name)}}));
}

zk::Task<PhoneEntry> FinderClient::move(std::string id, std::string to, std::string name) const {
    return json<PhoneEntry>(
        request("POST", "move",
                {{"id", std::move(id)}, {"parent", std::move(to)}, {"name", std::move(name)}}));
}

zk::Task<void> FinderClient::delete_(std::string id, bool recursive) const {
    std::map<std::string, std::string> query;
    query.emplace("id", std::move(id));
    query.emplace("recursive", recursive ? "1" : "0");
    auto sending = data(request("DELETE", "item", query));
    auto [body, response] = co_await sending;
    check(response, body);
}

zk::Task<std::optional<zk::Data>> FinderClient::thumbnail(std::string id) const {
    std::map<std::string, std::string> query;
    query.emplace("id", std::move(id));
    auto sending = data(request("GET", "thumb", query));
    auto [body, response] = co_await sending;
    if (response.statusCode == 404) co_return std::nullopt;
    check(response, body);
    co_return std::move(body);
}

}  // namespace zolvin
