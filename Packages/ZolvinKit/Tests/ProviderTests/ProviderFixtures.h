#pragma once
// Small fixtures shared by the provider tests: templates the host passes in,
// captured log lines, and a paused pool; scratch folders, whole-file reads
// and the manager scopes come from TestSupport.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Domain.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/Item.h"
#include "Logging/Logger.h"
#include "ManagerScope.h"
#include "TestSupport.h"

namespace providertest {

// An item as the host passes it to creation and modification. contentType
// and documentSize are offered only when set.
struct TemplateItem : zk::fp::Item {
    zk::fp::ItemIdentifier id{"new"};
    zk::fp::ItemIdentifier parent = zk::fp::ItemIdentifier::rootContainer();
    std::string name = "file.txt";
    std::optional<zk::UTType> type;
    std::optional<std::uint64_t> size;

    zk::fp::ItemIdentifier itemIdentifier() const override { return id; }
    zk::fp::ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<zk::UTType> contentType() const override { return type; }
    std::optional<std::uint64_t> documentSize() const override { return size; }
};

using zk::testing::ManagerScope;
using zk::testing::NoManagerScope;
using zk::testing::readFile;
using zk::testing::ScratchFolder;

// Every log line while alive.
class LogCapture {
  public:
    LogCapture();
    std::vector<zk::LogRecord> records() const;
    // Messages of the provider's logger only.
    std::vector<std::string> providerMessages() const;

  private:
    mutable std::mutex mutex_;  // guards records_
    std::vector<zk::LogRecord> records_;
    zk::ScopedLogSink sink_;
};

// Holds every thread of the shared pool busy while alive, so that tasks
// spawned meanwhile wait in the queue: shows what a call does before its task
// has run.
class PoolPause {
  public:
    PoolPause();
    PoolPause(const PoolPause&) = delete;
    PoolPause& operator=(const PoolPause&) = delete;
    ~PoolPause() { resume(); }
    void resume();

  private:
    struct Latches;
    std::shared_ptr<Latches> latches_;
};

inline void expectError(const std::optional<zk::PlatformError>& error, const std::string& domain,
                        std::int64_t code) {
    ASSERT_TRUE(error.has_value()) << "expected " << domain << " " << code;
    EXPECT_EQ(error->domain(), domain);
    EXPECT_EQ(error->code(), code);
}

}  // namespace providertest
