/*
 * Exercises how a database directory gets one client identity that later openers share and that
 * outlives crashes. client_id answers the identity stored in the directory, or stores the explicit
 * one, or else a default, when there is none yet. The tests run it on real scratch directories, in
 * forked processes, through a file system that fails or observes chosen calls, and on a simulated
 * one that can lose power. They look at both the answer and what stays on disk: the identity with
 * a newline, and no temporary files of finished attempts.
 */
#include "app/sdk/client_identity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::ScratchDirectory;

// Reads in binary so that line endings and odd bytes compare exactly. A file that cannot be opened
// reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // The stream is a temporary, closed at the end of this statement, so the content is in the file
  // when the function returns. The hooks that play a competing opener rely on that.
  std::ofstream(path, std::ios::binary) << content;
}

// Names in `directory` other than the identity file: temporary leftovers.
std::vector<std::string> stray_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename() != kClientIdFileName) names.push_back(entry.path().filename());
  }
  return names;
}

// Runs `client_id` on `directory` in a forked child and answers what it got
// (the identity, or "error: " and the message).
std::string client_id_in_child(const std::filesystem::path& directory) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  // The child must leave through _exit. A normal return would carry on running the tests in a
  // second process, and exit would flush buffers and run handlers inherited from the parent.
  if (child == 0) {
    ::close(pipe_ends[0]);
    auto id = client_id(directory, std::nullopt);
    const std::string answer = id ? *id : "error: " + id.error().message;
    (void)!::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  // The parent has to close its own write end before this loop, or read would never report end of
  // file. The loop stops at 0 or on an error, and the wait afterwards reaps the child.
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(ClientIdentity, PortableTextsTable) {
  // One letter and 127 more make 128 bytes, the longest accepted text; the row that appends "c"
  // has 129 and is refused.
  const std::string longest = "a" + std::string(127, 'b');
  // Accepted texts begin with a letter or digit and may go on with "-", ".", ":" or "_" as well.
  // The last row gives its length explicitly because a plain literal would end at the zero byte
  // and leave "a", which is accepted.
  const struct {
    std::string text;
    bool portable;
  } rows[] = {
      {"a", true},
      {"Z9", true},
      {"7-node.eu:west_1", true},
      {longest, true},
      {longest + "c", false},
      {"", false},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_portable_client_id(row.text), row.portable);
  }
}

// Directory, host and process id are passed in, so the results are the same on every machine.
// Databases already on disk do not depend on this value once it is stored, but the exact text is
// fixed here.
TEST(ClientIdentity, DefaultIsTwoPaddedFnvHashesOfDirectoryHostAndProcess) {
  EXPECT_EQ(default_client_id("/data/db", "host-a", 1234),
            "client-a4d2942fe462d68d05f58ed5e2de6d68");
  EXPECT_EQ(default_client_id("", "", 0), "client-d94d02186c0f1487b3dd88f9147555dc");
  // A first hash with two leading zero digits keeps them.
  EXPECT_EQ(default_client_id("/d3", "", 1), "client-0012517464868e6a664cfe7829dd60ff");
}

TEST(ClientIdentity, FirstOpenStoresTheDefaultAndAnotherProcessReadsIt) {
  ScratchDirectory scratch;
  // Neither level exists yet, so the first open has to create both before it can store anything.
  const auto directory = scratch / "nested" / "db";
  auto id = client_id(directory, std::nullopt);
  ASSERT_TRUE(id) << id.error().message;
  // "client-" is 7 characters and the two hashes are 16 hex digits each: 7 + 32 = 39.
  EXPECT_EQ(id->size(), 39u);
  EXPECT_EQ(id->substr(0, 7), "client-");
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(read_file(directory / kClientIdFileName), *id + "\n");
  EXPECT_TRUE(stray_names(directory).empty());

  // Another process has another default, yet opens under the stored one.
  EXPECT_EQ(client_id_in_child(directory), *id);
  EXPECT_EQ(read_file(directory / kClientIdFileName), *id + "\n");
}

TEST(ClientIdentity, ExplicitIdentityIsStoredAndMustMatchLater) {
  ScratchDirectory scratch;
  const std::string longest(128, 'n');
  ASSERT_EQ(client_id(scratch.path(), longest).value(), longest);
  EXPECT_EQ(read_file(scratch / kClientIdFileName), longest + "\n");
  EXPECT_EQ(client_id(scratch.path(), longest).value(), longest);
  // Leaving out the identity accepts whatever is stored; giving one only asserts what it should be
  // and never replaces it.
  EXPECT_EQ(client_id(scratch.path(), std::nullopt).value(), longest);

  auto other = client_id(scratch.path(), "node-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "invalid_argument");
  EXPECT_EQ(other.error().message, "client_id disagrees with the durable database identity");
  EXPECT_EQ(other.error().hint, "Use the original database identity and retry.");
}

TEST(ClientIdentity, UnportableExplicitIdentityIsRefusedBeforeTheDirectoryIsMade) {
  ScratchDirectory scratch;
  const std::string too_long(129, 'x');
  for (const std::string_view bad :
       {std::string_view("-x"), std::string_view("a b"), std::string_view("a/b"),
        std::string_view(""), std::string_view(too_long)}) {
    SCOPED_TRACE(bad);
    auto refused = client_id(scratch / "db", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_argument");
    EXPECT_EQ(refused.error().error_class, 0);
    EXPECT_EQ(refused.error().message, "client_id is not a portable tessoradb identity");
    EXPECT_EQ(refused.error().hint, "Use a nonempty portable identity up to 128 bytes.");
    // The directory must still be missing, which shows that the text is checked before anything is
    // created on disk.
    EXPECT_FALSE(std::filesystem::exists(scratch / "db"));
  }
}

TEST(ClientIdentity, StoredTextIsTrimmedAndMustBePortable) {
  // Whitespace is trimmed at the ends only, so "node 7" keeps its space and is refused. A file
  // holding nothing but whitespace still counts as a stored identity: the explicit "node-7" in the
  // last row does not fill it in, but is refused.
  const struct {
    std::string_view content;
    std::optional<std::string_view> explicit_id;
    std::optional<std::string_view> answer;
  } rows[] = {
      {"  \n node-7 \r\n\n", std::nullopt, "node-7"},
      {"\tnode-7\v", "node-7", "node-7"},
      {"node-7\n", "node-8", std::nullopt},
      {"node 7\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" \n", "node-7", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    ScratchDirectory scratch;
    write_file(scratch / kClientIdFileName, row.content);
    auto id = client_id(scratch.path(), row.explicit_id);
    if (row.answer) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, *row.answer);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, "client_id disagrees with the durable database identity");
    }
    // Never rewritten.
    EXPECT_EQ(read_file(scratch / kClientIdFileName), row.content);
  }
}

TEST(ClientIdentity, StoredTextThatIsNotUtf8CannotBeRead) {
  ScratchDirectory scratch;
  // The byte 0xFF never occurs in UTF-8. The hint asks for a repair, unlike the one for an
  // identity that merely differs.
  write_file(scratch / kClientIdFileName, "node-\xFF\n");
  auto id = client_id(scratch.path(), std::nullopt);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, "invalid_argument");
  EXPECT_EQ(id.error().hint, "Repair the durable database identity and retry.");
}

TEST(ClientIdentity, DirectoryThatCannotBeMadeReportsTheSystemText) {
  ScratchDirectory scratch;
  // A plain file stands where a parent directory is needed. Creation fails for every user this
  // way, whereas a permission bit would not stop root.
  write_file(scratch / "plain", "x");
  auto id = client_id(scratch / "plain" / "db", "node-1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, "invalid_argument");
  EXPECT_EQ(id.error().hint, "Use a writable local database path and retry.");
  // The text comes from the operating system and can vary, so only its presence is checked.
  EXPECT_FALSE(id.error().message.empty());
}

TEST(ClientIdentity, FailedFirstWriteLeavesNothingAndTheNextOpenSucceeds) {
  // The faults stop the store at different steps: opening the temporary, writing it with nothing
  // or only 3 bytes stored, flushing it, and linking it to its final name.
  const Fault faults[] = {
      Fault::on(FaultOp::Write).with_errno(ENOSPC),
      Fault::on(FaultOp::Write).with_errno(EIO).torn_after(3),
      Fault::on(FaultOp::Sync).with_errno(EIO),
      Fault::on(FaultOp::LinkFile).with_errno(EDQUOT),
      Fault::on(FaultOp::Open, ".tmp").with_errno(EACCES),
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(testing::Message() << "errno " << fault.error);
    ScratchDirectory scratch;
    auto file_system = std::make_shared<FaultInjectingFileSystem>();
    file_system->inject(fault);
    auto failed = client_id(*file_system, scratch.path(), "node-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "invalid_argument");
    EXPECT_EQ(failed.error().hint, "Use writable durable local storage and retry.");
    // A failed attempt has to remove its own temporary, including a partly written one, and must
    // not leave an identity file that a later open would take as stored.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));

    // The same file system object is used again, so this relies on the injected fault firing once.
    EXPECT_EQ(client_id(*file_system, scratch.path(), "node-1").value(), "node-1");
    EXPECT_EQ(read_file(scratch / kClientIdFileName), "node-1\n");
    EXPECT_TRUE(stray_names(scratch.path()).empty());
  }
}

TEST(ClientIdentity, StoredFileIsFlushedBeforeItsNameAppearsAndTheNameAfter) {
  ScratchDirectory scratch;
  FaultInjectingFileSystem file_system;
  // Flushing the file before linking means the final name never points to content that a power cut
  // could lose. Flushing the directory afterwards makes the name itself last.
  std::vector<FaultOp> order;
  file_system.before_every_call(
      [&](FaultOp op, const std::filesystem::path&) -> std::optional<int> {
        if (op == FaultOp::Sync || op == FaultOp::LinkFile || op == FaultOp::SyncDirectory) {
          order.push_back(op);
        }
        // Returning no error lets the call go ahead, so the hook observes without changing the
        // outcome.
        return std::nullopt;
      });
  ASSERT_TRUE(client_id(file_system, scratch.path(), "node-1"));
  // The directory, then each of its ancestors.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector(order.begin(), order.begin() + 3),
            (std::vector{FaultOp::Sync, FaultOp::LinkFile, FaultOp::SyncDirectory}));
  for (std::size_t i = 3; i < order.size(); ++i) EXPECT_EQ(order[i], FaultOp::SyncDirectory);
}

TEST(ClientIdentity, AnIdentityIsAnsweredOnlyOnceItsDirectoriesAreFlushed) {
  // A found identity is flushed too: whoever stored it may have died first.
  for (const bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before ? "found" : "stored");
    ScratchDirectory scratch;
    const auto directory = scratch / "a" / "db";
    if (stored_before) {
      ASSERT_EQ(client_id(directory, "node-1").value(), "node-1");
    }
    // The fault hits first the database directory itself, then the scratch directory two levels
    // above, since a lost entry in either would lose the identity. By the second name the identity
    // is already stored in both rounds, because the retry at the end of the first has succeeded.
    for (const std::string& failing : {std::string("db"), scratch.path().filename().string()}) {
      SCOPED_TRACE(failing);
      FaultInjectingFileSystem file_system;
      file_system.inject(Fault::on(FaultOp::SyncDirectory, failing).with_errno(EIO));
      auto failed = client_id(file_system, directory, "node-1");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, "invalid_argument");
      EXPECT_EQ(failed.error().hint, "Use writable durable local storage and retry.");
      EXPECT_EQ(client_id(file_system, directory, "node-1").value(), "node-1");
    }
  }
}

TEST(ClientIdentity, AnOpenRemovesTemporariesNoLiveStoreIsUsing) {
  ScratchDirectory scratch;
  ASSERT_EQ(client_id(scratch.path(), "node-1").value(), "node-1");
  // A process that has ended: a reaped child's id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child still occupies its process id, so it has to be reaped
  // before its id can stand for a process that is gone.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Temporaries are named after the identity file, a process id, a number and ".tmp". The ended
  // child's file goes, and so does the one with this process's id, as no store here is using
  // number 999999. The parent's stays because the parent is running, and "x" is no process id, so
  // that file is left alone.
  const std::string prefix = std::string(kClientIdFileName) + ".";
  const std::string ended = prefix + std::to_string(child) + ".0.tmp";
  const std::string own_left = prefix + std::to_string(::getpid()) + ".999999.tmp";
  const std::string running = prefix + std::to_string(::getppid()) + ".0.tmp";
  const std::string unrelated = prefix + "x.0.tmp";
  for (const auto& name : {ended, own_left, running, unrelated}) write_file(scratch / name, "x");

  ASSERT_EQ(client_id(scratch.path(), std::nullopt).value(), "node-1");
  auto strays = stray_names(scratch.path());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(strays.begin(), strays.end());
  auto expected = std::vector<std::string>{running, unrelated};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(strays, expected) << "only a running process's and foreign names stay";
}

TEST(ClientIdentity, AnAnsweredIdentitySurvivesAPowerCutWhateverAKilledFirstOpenLeft) {
  // Counts the calls of a whole first open, then kills one at every step.
  auto calls_of_a_first_open = [] {
    auto power = std::make_shared<test::PowerCutFileSystem>();
    FaultInjectingFileSystem counted(power);
    std::size_t calls = 0;
    counted.before_every_call([&](FaultOp, const runtime::platform::Path&) -> std::optional<int> {
      ++calls;
      return std::nullopt;
    });
    EXPECT_TRUE(client_id(counted, "/data/db", "node-1"));
    return calls;
  };
  const std::size_t steps = calls_of_a_first_open();
  ASSERT_GT(steps, 4u);
  // Both ends count: at 0 the first opener does nothing at all, and at steps it finishes
  // undisturbed.
  for (std::size_t killed_at = 0; killed_at <= steps; ++killed_at) {
    SCOPED_TRACE(testing::Message() << "first open killed at call " << killed_at);
    auto power = std::make_shared<test::PowerCutFileSystem>();
    {
      FaultInjectingFileSystem first(power);
      std::size_t calls = 0;
      // From the chosen call on, the first opener is dead: nothing it asks for happens.
      first.before_every_call([&](FaultOp, const runtime::platform::Path&) -> std::optional<int> {
        // With killed_at 2, calls 0 and 1 go through and call 2 and all later ones fail. Cleanup
        // fails too, as it would for a process that is really dead, so a temporary can stay
        // behind.
        return calls++ >= killed_at ? std::optional<int>(EIO) : std::nullopt;
      });
      (void)client_id(first, "/data/db", "node-1");
    }
    // Depending on how far the first opener got, this answers "node-1" or stores a default of its
    // own. The checks below therefore compare with this answer and not with a fixed name.
    auto second = client_id(*power, "/data/db", std::nullopt);
    ASSERT_TRUE(second) << second.error().message;
    // The power goes only after the second open has answered, because an answer is the promise
    // that the identity will last.
    power->cut_power();
    auto file = power->open("/data/db/" + std::string(kClientIdFileName),
                            runtime::platform::OpenOptions::read_only());
    ASSERT_TRUE(file) << "the identity answered before the cut is gone";
    std::string content(*(*file)->size(), '\0');
    ASSERT_TRUE((*file)->read_exact(
        0, std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size())));
    EXPECT_EQ(content, *second + "\n");
    // Removing the dead opener's temporary must last as well: a removal that was not flushed would
    // bring the file back here.
    auto listed = power->list_directory("/data/db");
    ASSERT_TRUE(listed);
    for (const auto& entry : *listed) {
      EXPECT_EQ(entry.name, kClientIdFileName) << "a stray temporary came back after the cut";
    }
  }
}

TEST(ClientIdentity, IdentityStoredByAnotherOpenerMeanwhileWins) {
  ScratchDirectory scratch;
  FaultInjectingFileSystem file_system;
  // Just before our link, another opener stores its identity.
  file_system.before_every_call(
      [&](FaultOp op, const std::filesystem::path&) -> std::optional<int> {
        // This writes to the disk directly, not through file_system, so the hook does not trigger
        // itself. The link then finds its name taken, and the opener has to read the stored
        // identity instead of overwriting it.
        if (op == FaultOp::LinkFile) write_file(scratch / kClientIdFileName, "winner\n");
        return std::nullopt;
      });
  EXPECT_EQ(client_id(file_system, scratch.path(), std::nullopt).value(), "winner");
  EXPECT_EQ(read_file(scratch / kClientIdFileName), "winner\n");
  EXPECT_TRUE(stray_names(scratch.path()).empty());

  ScratchDirectory second;
  file_system.before_every_call(
      [&](FaultOp op, const std::filesystem::path&) -> std::optional<int> {
        if (op == FaultOp::LinkFile) write_file(second / kClientIdFileName, "winner\n");
        return std::nullopt;
      });
  // An opener with an explicit identity cannot adopt the winner's, so losing the race ends in the
  // same refusal as opening later with a different name.
  auto loser = client_id(file_system, second.path(), "node-1");
  ASSERT_FALSE(loser);
  EXPECT_EQ(loser.error().message, "client_id disagrees with the durable database identity");
}

TEST(ClientIdentity, ProcessesOpeningOneFreshDirectoryAtOnceAgree) {
  // How the processes interleave differs from run to run, so the race is repeated on a fresh
  // directory each round.
  for (int round = 0; round < 5; ++round) {
    ScratchDirectory scratch;
    std::vector<std::string> answers;
    // Forked children race; each has its own process id and so its own default.
    std::vector<std::pair<pid_t, int>> children;
    // All four children are started before any answer is read, so that their opens can overlap.
    for (int i = 0; i < 4; ++i) {
      int pipe_ends[2];
      ASSERT_EQ(::pipe(pipe_ends), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(pipe_ends[0]);
        auto id = client_id(scratch.path(), std::nullopt);
        const std::string answer = id ? *id : "error: " + id.error().message;
        (void)!::write(pipe_ends[1], answer.data(), answer.size());
        ::_exit(0);
      }
      ::close(pipe_ends[1]);
      // The write end was closed before the next fork, so no later child inherits it, and reading
      // below reaches end of file as soon as this child exits.
      children.emplace_back(child, pipe_ends[0]);
    }
    for (auto [child, read_end] : children) {
      std::string answer;
      char buffer[256];
      for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(read_end);
      ::waitpid(child, nullptr, 0);
      answers.push_back(answer);
    }
    // Each answer must equal the single stored identity, so a child that kept its own default or
    // reported an error fails the comparison.
    const std::string stored = read_file(scratch / kClientIdFileName);
    for (const std::string& answer : answers) EXPECT_EQ(answer + "\n", stored);
    EXPECT_TRUE(stray_names(scratch.path()).empty());
  }
}

TEST(ClientIdentity, StoredIdentitySurvivesAPowerCut) {
  auto power = std::make_shared<test::PowerCutFileSystem>();
  ASSERT_EQ(client_id(*power, "/data/db", "node-1").value(), "node-1");
  power->cut_power();
  // Opening without an explicit identity means "node-1" can only come from what survived the cut.
  EXPECT_EQ(client_id(*power, "/data/db", std::nullopt).value(), "node-1");
}

}  // namespace
}  // namespace tessoradb::app
