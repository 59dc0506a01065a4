#include "IdStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Query.h"
#include "Token.h"

namespace zolvin::service {

namespace {

constexpr std::uint64_t reservationBlock = 4096;

// Names may hold any byte but "/" and NUL; tabs, line breaks and other
// controls are escaped so that one entry stays one line.
std::string escape(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, const std::string& contents) {
    auto temp = path;
    temp += ".new";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("cannot write", temp);
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", temp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot write", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot write", path);
}

IdStore::IdStore(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec)
        throw std::runtime_error("cannot create the state folder " + dir_.string() + ": " +
                                 ec.message());
    auto lockPath = dir_ / "lock";
    lock_ = Fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) fail("cannot open", lockPath);
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw std::runtime_error("the state folder " + dir_.string() +
                                     " is in use by another zolvin-phone-service");
        fail("cannot lock", lockPath);
    }

    std::ifstream counter(dir_ / "counter");
    std::string word;
    if (counter >> word >> key_ >> reserved_ && word == "zolvin-ids-v1" && !key_.empty()) {
        // Numbers up to the last reservation may have been handed out by a
        // run that ended without saving; start beyond them.
        next_ = reserved_;
    } else {
        key_ = randomToken().substr(0, 8);
        next_ = reserved_ = 1;
    }
    writeCounter(next_ + reservationBlock);

    std::ifstream ids(dir_ / "ids");
    std::string line;
    if (std::getline(ids, line) && line == "zolvin-ids-v1") {
        while (std::getline(ids, line)) {
            auto fields = splitTabs(line);
            if (fields.size() != 6) continue;
            SavedEntry e;
            auto name = percentDecode(fields[5]);
            if (!name) continue;
            e.id = fields[0];
            e.parentID = fields[1];
            e.folder = fields[2] == "d";
            e.device = std::strtoull(fields[3].c_str(), nullptr, 10);
            e.inode = std::strtoull(fields[4].c_str(), nullptr, 10);
            e.name = std::move(*name);
            saved_.push_back(std::move(e));
        }
    }
}

void IdStore::writeCounter(std::uint64_t reserved) {
    writeFileAtomically(dir_ / "counter",
                        "zolvin-ids-v1 " + key_ + " " + std::to_string(reserved) + "\n");
    reserved_ = reserved;
}

std::string IdStore::newId() {
    if (next_ >= reserved_) writeCounter(next_ + reservationBlock);
    return key_ + "-" + std::to_string(next_++);
}

void IdStore::save(const std::vector<SavedEntry>& entries) {
    std::ostringstream out;
    out << "zolvin-ids-v1\n";
    for (const auto& e : entries) {
        out << e.id << '\t' << e.parentID << '\t' << (e.folder ? 'd' : 'f') << '\t' << e.device
            << '\t' << e.inode << '\t' << escape(e.name) << '\n';
    }
    writeFileAtomically(dir_ / "ids", out.str());
}

}  // namespace zolvin::service
