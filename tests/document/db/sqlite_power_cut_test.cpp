// A process that writes an SQLite document is killed in the middle of its
// saves: the file opens afterwards with the state of one complete save.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// Forks a child that saves or exports this many notes in an endless loop, kills it after varying
// delays and inspects the file it left. The child reports its progress as integers through a pipe,
// and the parent waits for the second report before it starts the delay. Once the child is reaped,
// the parent opens the file and compares it with the reports. The number of notes is also what a
// complete file must contain.
constexpr int kNotes = 300;

// A document of kNotes notes titled "0".
void make_document(const std::string& path) {
    NoteDocument doc;
    for (int i = 0; i < kNotes; ++i) {
        sqltest::add_note(doc, "", "0", std::string(200, 'a' + i % 26));
    }
    ASSERT_EQ(sqltest::export_document(doc, path), kSaveOk);
}

// Runs `body` in a child process that reports progress through `fd`; the
// child never returns into the test.
template <typename Body>
pid_t start_writer(int fd, Body body) {
    // fork returns 0 in the child, which runs the body and ends in _exit. That skips destructors
    // and exit handlers, so the child's copy of the test's TempDir is never destroyed there.
    const pid_t pid = fork();
    if (pid == 0) {
        body(fd);
        _exit(0);
    }
    return pid;
}

// Reads the generation numbers the child reported; the last one.
int wait_for_reports(int fd, int at_least) {
    int last = 0;
    while (last < at_least) {
        int value = 0;
        if (read(fd, &value, sizeof value) != sizeof value) {
            return -1;
        }
        last = value;
    }
    return last;
}

// SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting for it ensures the
// process is gone, along with its file locks, before the file is opened again.
void kill_writer(pid_t pid, int delay_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(SqlitePowerCut, KilledSaveLeavesTheOldOrTheNewState) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    make_document(path);
    const int delays_ms[] = {0, 3, 7, 15, 30, 60};
    for (int delay : delays_ms) {
        SCOPED_TRACE(delay);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = start_writer(fds[1], [&path](int fd) {
            NoteDocument doc;
            if (sqltest::load(doc, path, false) != kLoadOk) {
                return;
            }
            FormatIO_Sqlite* format = sqltest::format_of(doc);
            for (int generation = 1;; ++generation) {
                // All notes get the same number before one Save, so two different titles in the
                // file would reveal a save applied in part.
                for (NoteNode& note : doc.notes) {
                    note.title = std::to_string(generation);
                    format->UpdateNode(note, kFieldTitle, false, nullptr);
                }
                if (format->Save(path, sqltest::walk_all(doc)) != kSaveOk) {
                    return;
                }
                // Reports after Save has returned, so a reported generation is already committed.
                if (write(fd, &generation, sizeof generation) != sizeof generation) {
                    return;
                }
            }
        });
        close(fds[1]);
        const int reported = wait_for_reports(fds[0], 2);
        kill_writer(pid, delay);
        int last = reported;
        int value = 0;
        // Collects reports written between the wait and the kill. If the wait ended at 2 and the
        // pipe still holds 3 and 4, last becomes 4, and the file may hold 4 or 5.
        while (read(fds[0], &value, sizeof value) == sizeof value) {
            last = value;
        }
        close(fds[0]);
        ASSERT_GE(reported, 2);

        // Every note carries one generation: the last reported save or the
        // one whose commit finished just before the kill.
        NoteDocument doc;
        ASSERT_EQ(sqltest::load(doc, path, false), kLoadOk);
        const std::string title = doc.notes[0].title;
        const int generation = std::atoi(title.c_str());
        EXPECT_TRUE(generation == last || generation == last + 1) << title << " after " << last;
        for (const NoteNode& note : doc.notes) {
            ASSERT_EQ(note.title, title);
        }
        EXPECT_EQ(doc.GetNoteCount(), kNotes);
        doc.SetFormatIO(nullptr);
        EXPECT_EQ(cli(path, "PRAGMA integrity_check"), "ok");
    }
}

TEST(SqlitePowerCut, KilledExportLeavesNoTargetOrAWholeDocument) {
    TempDir dir;
    const std::string source = dir.File("source.qbdb");
    make_document(source);
    const std::string target = dir.File("target.qbdb");
    for (int delay : {0, 5, 20, 50}) {
        SCOPED_TRACE(delay);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = start_writer(fds[1], [&](int fd) {
            NoteDocument doc;
            if (sqltest::load(doc, source, true) != kLoadOk) {
                return;
            }
            for (int round = 1;; ++round) {
                std::filesystem::remove(target);
                // The report goes out after the old target is removed and before the export
                // starts. Report 2 therefore means that round 1 was exported completely and that
                // round 2 is about to begin.
                if (write(fd, &round, sizeof round) != sizeof round ||
                    sqltest::export_document(doc, target) != kSaveOk) {
                    return;
                }
            }
        });
        close(fds[1]);
        ASSERT_GE(wait_for_reports(fds[0], 2), 2);
        kill_writer(pid, delay);
        close(fds[0]);
        // A missing target is a valid outcome, as the kill can fall between the removal and the
        // end of the export. If the file exists, it must be whole.
        if (std::filesystem::exists(target)) {
            EXPECT_EQ(cli(target, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(cli(target, "SELECT count(*) FROM notes"), std::to_string(kNotes));
        }
    }
}

}  // namespace
