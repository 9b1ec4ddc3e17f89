// `AnalyticalScanCache`: table scans the analytical engine has already
// converted, kept for the session's life so that a query repeated over an
// unchanged database does not step SQLite through every row again.
//
// An entry is keyed by the committed image its snapshot was pinned on (one
// content digest per page, `AnalyticalContentToken`) and by a text the engine
// builds from everything else the scan's result depends on. Two images with
// equal digests hold equal bytes, so an entry found under an equal image
// holds exactly the rows a fresh scan would read. Which image a snapshot
// may claim is `open_analytical_read_snapshot`'s business.
//
// The entries take at most `budget` bytes. An entry larger than the budget
// is never kept; otherwise the least recently used go first. Inserting under
// a new image drops every entry of another one: after a commit they would
// only wait for the database to return to an earlier state. Closing drops
// everything and refuses later inserts. All calls may come from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/branch/manifest.hpp"

namespace tessoradb::runtime {

// The committed image a snapshot's readers see.
using AnalyticalContentToken = FrozenManifest;

// Whether two images hold the same pages: the same snapshot, or equal
// digests page by page. A null token equals nothing.
bool same_analytical_content(const AnalyticalContentToken& a, const AnalyticalContentToken& b);

// What the engine keeps of one scan; immutable once inserted.
class AnalyticalCachedScan {
 public:
  virtual ~AnalyticalCachedScan() = default;
  // The memory it holds, counted against the budget.
  virtual std::uint64_t held_bytes() const noexcept = 0;
};

class AnalyticalScanCache {
 public:
  static constexpr std::uint64_t kDefaultBudgetBytes = std::uint64_t{256} << 20;

  explicit AnalyticalScanCache(std::uint64_t budget_bytes = kDefaultBudgetBytes)
      : budget_(budget_bytes) {}
  AnalyticalScanCache(const AnalyticalScanCache&) = delete;
  AnalyticalScanCache& operator=(const AnalyticalScanCache&) = delete;

  std::uint64_t budget_bytes() const;
  // A smaller or larger budget from now on; entries beyond it go at once.
  void set_budget_bytes(std::uint64_t budget_bytes);

  // The entry stored under an image equal to `token` and exactly `key`;
  // none when absent, closed or the token is null.
  std::shared_ptr<const AnalyticalCachedScan> find(const AnalyticalContentToken& token,
                                                   std::string_view key);
  // Keeps `scan` unless closed, the token is null, or it alone exceeds the
  // budget; an entry already under the same image and key stays. Whether
  // `scan` (or the equal entry) is now held.
  bool insert(AnalyticalContentToken token, std::string key,
              std::shared_ptr<const AnalyticalCachedScan> scan);
  // Drops every entry; later inserts are refused.
  void close();

  std::size_t entry_count() const;
  std::uint64_t held_bytes() const;
  // Finds that returned an entry.
  std::uint64_t hits() const;

 private:
  struct Entry {
    AnalyticalContentToken token;
    std::string key;
    std::shared_ptr<const AnalyticalCachedScan> scan;
    std::uint64_t bytes = 0;
  };
  static std::uint64_t entry_bytes(const Entry& entry) noexcept;
  // Drops the least recently used until `extra` more bytes fit.
  void make_room(std::uint64_t extra, std::list<Entry>& dropped);

  std::uint64_t budget_;
  mutable std::mutex mutex_;
  // Least recently used first. Invariant: held_ is the sum of the entries'
  // bytes and never exceeds budget_; empty once closed.
  std::list<Entry> entries_;
  std::uint64_t held_ = 0;
  std::uint64_t hits_ = 0;
  bool closed_ = false;
};

}  // namespace tessoradb::runtime
