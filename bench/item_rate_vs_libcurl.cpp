// Sequential item() calls against the test server, as a ratio to a plain
// libcurl loop making the same requests on one reused connection.

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "BenchSupport.h"
#include "FinderAPI.h"
#include "TestServer.h"
#include "URLLoading/URLSession.h"

namespace {

constexpr int kCalls = 20000;
constexpr int kRounds = 3;

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

double libcurlLoop(const std::string& url, int calls) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "X-Zolvin-Token: bench");
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // As the client's session does: without it libcurl sets and restores the
    // SIGPIPE handler around every request.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    double seconds = zolvin::bench::timed([&] {
        for (int i = 0; i < calls; ++i) {
            body.clear();
            if (curl_easy_perform(easy) != CURLE_OK)
                throw std::runtime_error("libcurl request failed");
        }
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return seconds;
}

zk::Task<void> clientLoop(const zolvin::FinderClient& client, int calls) {
    for (int i = 0; i < calls; ++i) {
        auto asking = client.item("42");
        auto entry = co_await asking;
        if (entry.id != "42") throw std::runtime_error("wrong entry");
    }
}

}  // namespace

int main() {
    using namespace zolvin;
    test::TestServer server;
    PhoneEntry entry{"42", "root", "IMG_0001.JPG", false, false, 2048576, 1700000000.25};
    server.route("/fp/item", test::Reply{.body = toJSON(entry)});
    FinderClient client(server.port(), "bench", FinderClient::sharedSession());
    std::string url = server.url("/fp/item?id=42");

    libcurlLoop(url, 500);
    zk::blockOn(clientLoop(client, 500));
    double bestCurl = 1e9, bestClient = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestCurl = std::min(bestCurl, libcurlLoop(url, kCalls));
        bestClient =
            std::min(bestClient, bench::timed([&] { zk::blockOn(clientLoop(client, kCalls)); }));
    }
    bench::figure("item_rate_client", kCalls / bestClient, "items/s");
    bench::figure("item_rate_libcurl", kCalls / bestCurl, "items/s");
    bench::figure("item_rate_vs_libcurl", bestCurl / bestClient, "ratio");
    return 0;
}
