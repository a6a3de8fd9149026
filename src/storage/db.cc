// The store handle: where the file lives, opening and closing, and the read
// and write paths that every other part of the store goes through.
#include "storage/db.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "storage/migrations.h"
#include "storage/writer.h"

namespace skerrywick::storage {
namespace {

using common::Cat;
using common::DirOf;
using common::Fail;
using common::JoinPath;

// Linux uses a fixed system folder and never asks for the home directory; other systems need it,
// and a PathEnv without a home_dir function fails here.
Result<std::string> defaultDataDir(const PathEnv& env) {
  if (env.os == "linux") return std::string("/var/lib/skerrywick");
  auto home = env.home_dir ? env.home_dir() : Result<std::string>(Fail("no home directory lookup"));
  if (!home) return Fail(home.error().Wrap("failed to resolve home directory"));
  // darwin puts the data under the user's Application Support, any other OS under ~/.local/share.
  if (env.os == "darwin") return JoinPath({*home, "Library", "Application Support", "Skerrywick"});
  return JoinPath({*home, ".local", "share", "skerrywick"});
}

Result<std::string> UserHomeDir() {
  // A HOME that is unset or empty counts as missing.
  if (auto home = common::NonEmptyEnv("HOME")) return *home;
  return Fail("$HOME is not defined");
}

const char* OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Creates the folder and every missing parent with mode 0755.
Status MkdirAll(const std::string& dir) {
  // An existing path succeeds only when it is a folder; a file there fails with the ENOTDIR text.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Cat("mkdir ", dir, ": ", std::strerror(ENOTDIR)));
  }
  std::string parent = DirOf(dir);
  // Recursion stops at the root, at "." for relative paths, and where DirOf returns its input
  // unchanged, so it cannot loop.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process creating the folder between the stat and the mkdir is not an error, as long
    // as the path is now a folder.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Cat("mkdir ", dir, ": ", std::strerror(err)));
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------------ path

Result<std::string> ResolveDBPathWith(const PathEnv& env) {
  // A missing lookup function and empty values both count as unset, so SKERRYWICK_DB_PATH="" falls
  // through to DATA_DIR.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    if (!env.lookup_env) return std::nullopt;
    auto v = env.lookup_env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (auto p = lookup("SKERRYWICK_DB_PATH")) return *p;
  if (auto d = lookup("DATA_DIR")) return JoinPath({*d, kDBFileName});
  auto dir = defaultDataDir(env);
  if (!dir) return Fail(dir.error());
  return JoinPath({*dir, kDBFileName});
}

Result<std::string> ResolveDBPath() {
  PathEnv env{.os = OSName(), .home_dir = UserHomeDir, .lookup_env = common::LookupEnv};
  return ResolveDBPathWith(env);
}

Result<std::string> EnsureDBPath() {
  auto path = ResolveDBPath();
  if (!path) return path;
  std::string dir = DirOf(*path);
  if (auto st = MkdirAll(dir); !st) {
    return Fail(st.error().Wrap(Cat("failed to create data directory ", common::Quote(dir))));
  }
  return path;
}

// ------------------------------------------------------------------ lifecycle

Result<std::unique_ptr<DB>> DB::New(const std::string& path) { return NewWithWriterConfig(path, WriterConfig{}); }

Result<std::unique_ptr<DB>> DB::NewWithWriterConfig(const std::string& path, WriterConfig cfg) {
  // Each early return below drops `db`, whose destructor runs Close on whatever was opened so far.
  auto database = duck::Database::Open(path);
  if (!database) return Fail(database.error().Wrap("failed to create database connector"));
  std::unique_ptr<DB> db(new DB());
  db->db_ = std::move(*database);

  auto read = duck::Connection::Connect(db->db_);
  if (!read) return Fail(read.error().Wrap("failed to create database connector"));
  db->read_conn_ = std::move(*read);

  // A failed threshold setting or startup checkpoint is only logged; failed migrations abort the
  // opening.
  if (auto st = db->read_conn_.Exec("SET checkpoint_threshold='4MB'"); !st) {
    common::Log(Cat("[storage] could not set checkpoint_threshold (continuing): ", st.error().message()));
  }
  // Migrations run on the read connection before the writer exists, so no other connection uses
  // the database while the schema changes.
  if (auto st = runMigrations(db->read_conn_); !st) {
    return Fail(st.error().Wrap("failed to run schema migrations"));
  }
  if (auto st = db->read_conn_.Exec("FORCE CHECKPOINT"); !st) {
    common::Log(Cat("[storage] startup checkpoint failed (continuing): ", st.error().message()));
  }

  auto wconn = duck::Connection::Connect(db->db_);
  if (!wconn) return Fail(wconn.error().Wrap("failed to open writer connection"));
  // The writer gets its own connection; digestStoredSecrets comes after this because its rewrite
  // goes through the writer.
  db->writer_ = Writer::Start(std::move(*wconn), cfg);

  if (auto st = db->digestStoredSecrets(); !st) {
    common::Log(Cat("[storage] could not digest stored secrets (continuing): ", st.error().message()));
  }
  return db;
}

DB::~DB() { (void)Close(); }

Status DB::Close() {
  Status out;
  // call_once makes later Close calls, including the destructor's, return an empty Status.
  std::call_once(close_once_, [this, &out] {
    // Setting closed_ first makes new reads and writes fail with kErrStoreClosed while the writer
    // drains.
    closed_.store(true);
    if (writer_) {
      writer_->BeginClose();
      if (auto res = writer_->ExecWhileClosing("FORCE CHECKPOINT"); !res) {
        common::PrintStdout(Cat("[storage] error checkpointing on close: ", res.error().message()));
        out = Fail(res.error().Wrap("final checkpoint"));
      }
      if (auto st = writer_->Stop(); !st) {
        common::PrintStdout(Cat("[storage] error stopping writer: ", st.error().message()));
        // Only the first error is returned: a stop error is kept only when the checkpoint
        // succeeded.
        if (out) out = Fail(st.error().Wrap("stop writer"));
      }
    }
    // Reads still running finish first; later ones see the closed flag.
    std::lock_guard lk(read_mu_);
    read_conn_.Close();
    db_.Close();
  });
  return out;
}

// ------------------------------------------------------------------ paths of access

Status DB::withRead(const std::function<Status(duck::Connection&)>& fn) {
  // The mutex is held while fn consumes the whole result, so reads run one after another and Close
  // waits for the running one.
  std::lock_guard lk(read_mu_);
  if (closed_.load() || !read_conn_.is_open()) return Fail(kErrStoreClosed);
  return fn(read_conn_);
}

Result<int64_t> DB::execWrite(std::string_view sql, std::vector<duck::Value> args) {
  if (closed_.load() || !writer_) return Fail(kErrStoreClosed);
  return writer_->Exec(sql, std::move(args));
}

bool DB::Failed() { return writer_ && writer_->failed(); }

WriterStats DB::GetWriterStats() { return writer_ ? writer_->Stats() : WriterStats{}; }

Status DB::FlushWrites(std::chrono::milliseconds timeout) {
  if (closed_.load()) return Fail(kErrStoreClosed);
  // Without a writer nothing is queued, so flushing succeeds at once.
  if (!writer_) return {};
  return writer_->flushSync(timeout);
}

}  // namespace skerrywick::storage
