/*
 * Runs a PhoneService inside the test process and talks to it over real loopback connections. The
 * fixture creates the storage folders, constructs the service and runs its loop on a second
 * thread; stop() ends that loop and joins the thread before the service is destroyed. Ordinary
 * requests go through libcurl with a fresh handle each time, while raw sockets serve tests that
 * need exact bytes, half-sent bodies or several requests on one connection. Answers are decoded
 * into entries, listings and changes, and paths are turned into ids by walking the service's own
 * listings.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Foundation/PercentEncoding.h"
#include "RecordCoding.h"

namespace zolvin::service::testing {

namespace {

// libcurl's global set-up, once, before any test thread uses it.
const bool curlReady = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();

// Owns one curl handle. Copying is deleted, as two owners would clean up the same handle twice.
class CurlHandle {
  public:
    CurlHandle() : handle_(curl_easy_init()) {}
    ~CurlHandle() { curl_easy_cleanup(handle_); }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    CURL* get() const { return handle_; }

  private:
    CURL* handle_;
};

// curl keeps a pointer to this list and does not copy it, so the list must live until
// curl_easy_perform() has returned.
class HeaderList {
  public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(list_); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    // curl_slist_append() copies the text and returns the head of the list; given null, as on the
    // first call, it starts a new one.
    void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// curl may deliver a body in many pieces, so each is appended. Returning any number other than the
// bytes given would make curl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called once for each header line. The status line has no colon and is passed over. Names are
// stored in lower case, so lookups must use lower case as well; if a name comes twice, the later
// value replaces the earlier one.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // tolower() is undefined for negative values, hence the unsigned char.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

}  // namespace

// Just the values are encoded; keys are written as they are and must already suit a URL. {"name",
// "a b&c"} becomes "name=a%20b%26c".
std::string Http::encode(const Params& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        zk::appendPercentEncoded(out, value, zk::PercentEncoding::urlUnreserved);
    }
    return out;
}

Response Http::request(const std::string& method, const std::string& path, const Params& query,
                       const RequestOptions& options) const {
    if (!curlReady) throw std::runtime_error("libcurl did not start");
    CurlHandle curl;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/fp/" + path;
    if (!query.empty()) url += "?" + encode(query);
    HeaderList headers;
    if (options.withToken) headers.add("X-Zolvin-Token: " + token_);
    for (const auto& h : options.headers) headers.add(h);
    Response response;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Replaces just the method word in the request. How curl treats the body still depends on the
    // options set below.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response.headers);
    // Keeps curl from using signals for its timeouts, which would not go well with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    if (options.body) {
        // curl does not copy these bytes; `options` outlives the transfer, so the pointer stays
        // valid. The explicit size lets the body hold NUL bytes, and a body that is present but
        // empty is still sent, with length 0.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, options.body->data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(options.body->size()));
    } else if (method == "HEAD") {
        // Without this curl would wait for the body that Content-Length announces and a HEAD
        // answer does not have.
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    }
    CURLcode rc = curl_easy_perform(curl.get());
    // Only failures of the transfer itself throw. Statuses such as 404 or 507 are ordinary results
    // for the caller to check.
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// A failed connect does not throw but shows in connected(), which tests should check first. The
// receive timeout of 20 seconds makes a silent service end a read instead of hanging the test.
Connection::Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

Connection::~Connection() {
    ::close(fd_);
}

// send() may take just part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// connection closed by the service into a false result, where SIGPIPE would end the test program.
bool Connection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes one direction: the service sees the end of the input, and its answer can still be read.
void Connection::stopSending() {
    ::shutdown(fd_, SHUT_WR);
}

// Reads byte by byte so that nothing after the blank line is taken: a body or a second answer
// stays for the next call. If the connection ends or times out first, the incomplete head is
// returned.
std::string Connection::readHead() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
}

// Asks for no more than is still missing, so later bytes stay unread. The result is shorter than
// `size` if the connection ends or times out.
std::string Connection::read(std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
        ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Returns when the service closes, or after 20 seconds of silence on a connection kept open. Tests
// therefore send "Connection: close" with their last request.
std::string Connection::readAll() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Drops whatever still arrives and waits for the end. A reset counts as closed; running into the
// timeout does not and gives false.
bool Connection::closedByService() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        return n == 0 || errno == ECONNRESET;
    }
}

// The same question without waiting: when nothing is there to read and the connection is open,
// recv() fails with EAGAIN and the result is false.
bool Connection::closedNow() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || errno == ECONNRESET;
    }
}

// Asks the kernel for the TCP state instead of reading, so unread data stays where it is. The
// state leaves ESTABLISHED when the service closes or resets, but also after stopSending(), so
// this tells something just while our side is still open.
bool Connection::endedByServiceUnread() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        if (info.tcpi_state != TCP_ESTABLISHED) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One whole exchange on a connection of its own: send, optionally close the sending side, then
// read until the service closes or 20 seconds pass in silence. Failing to connect throws, but a
// send that breaks off does not, as the answer may already be waiting.
std::string rawExchange(std::uint16_t port, const std::string& bytes, bool closeSending) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the service may answer and close early
        sent += static_cast<std::size_t>(n);
    }
    if (closeSending) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// Returns 0 if the text does not start with an HTTP answer, or holds nothing but interim ones.
// After "HTTP/1.1 100 Continue" the blank line is at 21, so the search goes on at 25.
int rawStatus(const std::string& answer) {
    // "HTTP/1.1 400 Bad Request" after any interim "100 Continue" answer.
    std::size_t at = 0;
    for (;;) {
        if (answer.compare(at, 5, "HTTP/") != 0) return 0;
        auto space = answer.find(' ', at);
        if (space == std::string::npos) return 0;
        int status = std::atoi(answer.c_str() + space + 1);
        if (status != 100) return status;
        auto end = answer.find("\r\n\r\n", at);
        if (end == std::string::npos) return 0;
        at = end + 4;
    }
}

// A strict decoder: a length that is no multiple of 4, a foreign character or misplaced padding
// throws, so a badly encoded header fails the test instead of giving wrong bytes.
std::string base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) throw std::runtime_error("base64 length");
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // "=" counts as padding only in the last two places of the last group. Once one was
            // seen, any other character is refused by the `pad` test below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = value(c)) < 0 || pad) {
                throw std::runtime_error("base64 character");
            }
        }
        // Joins four 6-bit values into 24 bits. "aGk=" gives 26, 6, 36 and 0, which is 0x686900;
        // with one padding character the first two bytes are written, "hi".
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 255);
        if (pad < 1) out += static_cast<char>(n & 255);
    }
    return out;
}

PhoneEntry entryOf(const Response& r) {
    return JSONDecoder::shared().decode<PhoneEntry>(r.body);
}
PhoneListing listingOf(const Response& r) {
    return JSONDecoder::shared().decode<PhoneListing>(r.body);
}
PhoneChanges changesOf(const Response& r) {
    return JSONDecoder::shared().decode<PhoneChanges>(r.body);
}
std::string anchorOf(const Response& r) {
    return JSONDecoder::shared().decode<TextObject>(r.body).at("anchor");
}

// The state folder lies beside the root and not in it, so the service's own files do not appear
// among the storages.
void ServiceTest::SetUp() {
    root = scratch.path() / "phone";
    state = scratch.path() / "state";
    fs::create_directories(root / "Internal");
    fs::create_directories(root / "SD");
    start();
}

// Harmless if the test has already stopped the service, as stop() then returns at once.
void ServiceTest::TearDown() {
    stop();
}

ServiceOptions ServiceTest::options() const {
    ServiceOptions o;
    o.root = root;
    o.stateDir = state;
    o.token = token;
    return o;
}

// Must not be called while a service is running: assigning to a thread that has not been joined
// terminates the program. Tests that restart call stop() first.
void ServiceTest::start(ServiceOptions o) {
    service = std::make_unique<PhoneService>(std::move(o));
    // The port is bound and listening from construction on: connections
    // wait in the backlog until run() takes them.
    http = std::make_unique<Http>(service->port(), token);
    // The thread holds a plain pointer, so `service` must stay alive until run() has returned.
    runner = std::thread([s = service.get()] { s->run(); });
}

// The order matters: ask run() to end, wait for the thread, and then destroy the object it was
// using. `http` is left as it was and keeps the old port until the next start().
void ServiceTest::stop() {
    if (!service) return;
    service->stop();
    runner.join();
    service.reset();
}

// Goes down from the id "root" with one "list" request per path component: "Internal/a.txt" takes
// two. The result is what the service shows, not what is on disk. An empty path, a name not listed
// or a refused listing gives nullopt.
std::optional<PhoneEntry> ServiceTest::findEntry(const std::string& relative) const {
    std::string id = "root";
    std::optional<PhoneEntry> found;
    for (const auto& part : fs::path(relative)) {
        Response r = http->get("list", {{"id", id}});
        if (r.status != 200) return std::nullopt;
        // Cleared at each level, or a missing name would return its parent's entry.
        found.reset();
        for (const auto& e : listingOf(r).items)
            if (e.name == part.string()) found = e;
        if (!found) return std::nullopt;
        id = found->id;
    }
    return found;
}

std::string ServiceTest::idOf(const std::string& relative) const {
    auto entry = findEntry(relative);
    EXPECT_TRUE(entry.has_value()) << relative << " is not listed";
    // The failure is recorded but does not stop the test; the made-up id lets the caller's request
    // go on.
    return entry ? entry->id : std::string("<missing>");
}

std::string ServiceTest::currentAnchor() const {
    Response r = http->get("anchor");
    EXPECT_EQ(r.status, 200);
    return anchorOf(r);
}

PhoneChanges ServiceTest::changesSince(const std::string& anchor) const {
    Response r = http->get("changes", {{"anchor", anchor}});
    EXPECT_EQ(r.status, 200) << r.body;
    return changesOf(r);
}

// Creates a new file, as it sends `name` and `parent` and no `id`. The status is left unchecked,
// so the same call serves tests of refusals.
Response ServiceTest::upload(const std::string& parentID, const std::string& name,
                             const std::string& contents) const {
    RequestOptions o;
    o.body = contents;
    return http->request("PUT", "content", {{"name", name}, {"parent", parentID}}, o);
}

}  // namespace zolvin::service::testing
