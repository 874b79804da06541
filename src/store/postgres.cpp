// The hosted edition's engine: PostgreSQL through libpq.
#include "store/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/disk_space.h"
#include "base/text.h"
#include "store/conn.h"
#include "store/migrate.h"

namespace corv::store::postgres {

namespace {

using detail::Conn;
using detail::StmtResult;

constexpr const char* kClinicSetting = "corvantile.clinic_id";

// Type ids of the built-in types the handle converts.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// GROUP_CONCAT( in any letter case, as a whole word, with optional white
// space before the parenthesis, becomes string_agg(. A statement without it
// is returned as it came.
std::string RewriteGroupConcat(std::string q) {
  static constexpr std::string_view kWord = "group_concat";
  const std::string_view in = q;
  std::string out;
  size_t copied = 0;  // in[copied, i) is still to be copied to out
  for (size_t i = 0; i + kWord.size() <= in.size(); ++i) {
    if ((i > 0 && IsWordByte(in[i - 1])) || !text::EqualFoldASCII(in.substr(i, kWord.size()), kWord))
      continue;
    size_t j = i + kWord.size();
    while (j < in.size() && std::isspace(static_cast<unsigned char>(in[j]))) ++j;
    if (j >= in.size() || in[j] != '(') continue;
    // In "SELECT group_concat (x)" the word starts at i = 7 and the parenthesis is at j = 20. out
    // becomes "SELECT string_agg(" and copied becomes 21, so the final append adds "x)".
    out.append(in.substr(copied, i - copied));
    out += "string_agg(";
    copied = j + 1;
    i = j;
  }
  // A match sets copied to at least 13, the length of "group_concat(", so 0 can only mean that
  // nothing was rewritten.
  if (copied == 0) return q;
  out.append(in.substr(copied));
  return out;
}

using text::TrimSpace;

// Gives -1 for a character that is not a hex digit. DecodeBytea turns that into 0, while RoleOf
// gives up on the whole address.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Owns one libpq connection and drives it with the non-blocking calls, so that a ctx can interrupt
// a statement. Run and Script both send, let Wait sit out the answer, then read PQgetResult until
// it gives null; libpq accepts no further command on the connection before that.
class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {
    // libpq prints server notices to stderr by default; this empty processor drops them.
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() override { PQfinish(c_); }

  Result<StmtResult> Run(const Ctx& ctx, std::string_view sql, const Args& args) override {
    if (Error e = ctx.Err()) return e;
    const int n = static_cast<int>(args.size());
    // texts owns the bytes that values points into. It has its full size from the start, so no
    // later growth can move a string and leave a pointer dangling.
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    // Type 0 leaves it to the server to infer a parameter's type from the statement; only byte
    // strings name theirs.
    std::vector<Oid> types(n, 0);
    for (int i = 0; i < n; ++i) {
      const Value::Variant& v = args[i].variant();
      switch (v.index()) {
        // The pointer stays null, which libpq sends as SQL NULL. An empty text still gets a
        // non-null pointer below, so it arrives as an empty string.
        case 0: break;
        case 4:
          texts[i] = std::get<4>(v).bytes;
          types[i] = kBytea;
          // Format 1 is binary: the bytes go as they are, zero bytes included, with their length
          // taken from lengths rather than from a terminator.
          formats[i] = 1;
          break;
        default: texts[i] = args[i].AsText(); break;
      }
      if (v.index() != 0) {
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
      }
    }
    std::string q(sql);
    if (!PQsendQueryParams(c_, q.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(),
                           0)) {
      return ConnError();
    }
    bool cancelled = false;
    if (Error e = Wait(ctx, &cancelled)) return e;
    StmtResult out;
    Error err;
    while (PGresult* res = PQgetResult(c_)) {
      // The first error is kept, yet the loop goes on to the end so that the connection can take
      // its next command.
      if (!err) err = Take(res, &out);
      PQclear(res);
    }
    if (err) {
      // The server's own cancellation error is replaced by the reason the ctx ended. A statement
      // that finished before the cancel request reached it has no error, and its result is
      // returned as usual.
      if (cancelled && ctx.Done()) return ctx.Err();
      return err;
    }
    return out;
  }

  // PQsendQuery uses the simple protocol, which accepts several statements in one string; the
  // parameter form that Run uses takes just one. Rows are read and discarded, and the first
  // failure is the one reported.
  Error Script(const Ctx& ctx, std::string_view sql) override {
    if (Error e = ctx.Err()) return e;
    std::string q(sql);
    if (!PQsendQuery(c_, q.c_str())) return ConnError();
    bool cancelled = false;
    if (Error e = Wait(ctx, &cancelled)) return e;
    Error err;
    while (PGresult* res = PQgetResult(c_)) {
      StmtResult ignored;
      if (!err) err = Take(res, &ignored);
      PQclear(res);
    }
    if (err && cancelled && ctx.Done()) return ctx.Err();
    return err;
  }

  std::string_view BeginStatement() const override { return "BEGIN"; }
  bool InTransaction() const override {
    PGTransactionStatusType s = PQtransactionStatus(c_);
    // A failed transaction (INERROR) still has to be rolled back and an ACTIVE one has a command
    // running, so both count. Pool::Put closes a connection for which this is true.
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  bool Lost() const override { return PQstatus(c_) != CONNECTION_OK; }
  // An idle connection has nothing to read unless the server has closed
  // it (or, rarely, sent a notice: the connection is then replaced too).
  bool Alive() override {
    if (Lost()) return false;
    // The zero time-out makes this a glance, not a wait: poll returning 0 means nothing is
    // readable. The pool calls it under its lock, so it must not block.
    pollfd p{PQsocket(c_), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }

 private:
  Error ConnError() const { return Error::New(TrimSpace(PQerrorMessage(c_))); }

  // Waits until the server's answer is in, sending a cancel request once
  // the ctx ends (the answer to a cancelled statement is still read).
  Error Wait(const Ctx& ctx, bool* cancelled) {
    // Returns once PQgetResult can be called without blocking. Each poll lasts at most 50 ms, so
    // an ended ctx is noticed even while the server stays silent, and the cancelled flag keeps the
    // cancel request from being repeated on later rounds.
    for (;;) {
      // PQisBusy does not read from the socket itself, so the input has to be consumed first or
      // the loop would never see the answer.
      if (!PQconsumeInput(c_)) return ConnError();
      if (!PQisBusy(c_)) return Error();
      if (!*cancelled && ctx.Done()) {
        if (PGcancel* cancel = PQgetCancel(c_)) {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        *cancelled = true;
      }
      pollfd p{PQsocket(c_), POLLIN, 0};
      if (p.fd < 0) return ConnError();
      ::poll(&p, 1, 50);
    }
  }

  // Turns one PGresult into rows or an error. A statement that returns no rows sets just the
  // affected count; the caller keeps ownership of res and clears it.
  Error Take(PGresult* res, StmtResult* out) {
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: out->exec.rows_affected = Affected(res); return Error();
      case PGRES_TUPLES_OK: break;
      default: return ResultError(res);
    }
    const int ncols = PQnfields(res);
    const int nrows = PQntuples(res);
    // Every row and the Rows object share this one list of column names instead of carrying
    // copies.
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<Oid> types(ncols);
    for (int i = 0; i < ncols; ++i) {
      names->emplace_back(PQfname(res, i));
      types[i] = PQftype(res, i);
    }
    std::vector<Row> rows;
    rows.reserve(nrows);
    for (int r = 0; r < nrows; ++r) {
      std::vector<Value> values;
      values.reserve(ncols);
      for (int i = 0; i < ncols; ++i) {
        if (PQgetisnull(res, r, i)) {
          values.emplace_back();
          continue;
        }
        values.push_back(Convert(types[i], std::string_view(PQgetvalue(res, r, i), PQgetlength(res, r, i))));
      }
      rows.emplace_back(names, std::move(values));
    }
    out->rows = Rows(names, std::move(rows));
    out->exec.rows_affected = Affected(res);
    return Error();
  }

  static int64_t Affected(PGresult* res) {
    const char* t = PQcmdTuples(res);
    int64_t n = 0;
    // PQcmdTuples gives an empty string for commands that count no rows, such as CREATE TABLE; n
    // then stays 0.
    if (t && *t) std::from_chars(t, t + std::strlen(t), n);
    return n;
  }

  // Run asks for results in text format (the last argument of PQsendQueryParams), so every value
  // arrives as characters and numbers are parsed from decimal text.
  static Value Convert(Oid type, std::string_view s) {
    switch (type) {
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid: {
        int64_t i = 0;
        std::from_chars(s.data(), s.data() + s.size(), i);
        return Value(i);
      }
      case kFloat4:
      case kFloat8: {
        double d = 0;
        std::from_chars(s.data(), s.data() + s.size(), d);
        return Value(d);
      }
      case kNumeric: {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        // "42" is consumed to its end and becomes the integer 42. "42.50" stops at the point, so
        // it is read again as the double 42.5; a whole number too large for 64 bits also ends up
        // as a double.
        if (ec == std::errc() && p == s.data() + s.size()) return Value(i);
        double d = 0;
        std::from_chars(s.data(), s.data() + s.size(), d);
        return Value(d);
      }
      case kBool: return Value(int64_t{s == "t" ? 1 : 0});
      case kBytea: return Value(DecodeBytea(s));
      case kTimestamp:
      case kTimestampTz: return Value(detail::TimestampText(s));
      default: return Value(std::string(s));
    }
  }

  static Blob DecodeBytea(std::string_view s) {
    Blob b;
    // The hex form: "\x4a6f" gives 4*16+10 = 74 and 6*16+15 = 111, the two bytes "Jo".
    if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
      // The server writes only hex digits here; anything else reads as 0.
      auto hex = [](char c) { return std::max(0, HexValue(c)); };
      for (size_t i = 2; i + 1 < s.size(); i += 2)
        b.bytes += static_cast<char>(hex(s[i]) * 16 + hex(s[i + 1]));
      return b;
    }
    size_t len = 0;
    // Handles the server's escape output format. PQunescapeBytea needs a terminated string, hence
    // the copy, and returns a buffer of its own that PQfreemem must release.
    std::string copy(s);
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(copy.c_str()), &len);
    if (raw) {
      b.bytes.assign(reinterpret_cast<char*>(raw), len);
      PQfreemem(raw);
    }
    return b;
  }

  Error ResultError(PGresult* res) const {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    // Errors that libpq raises itself, such as a lost connection, carry no separate fields, only a
    // whole message; if that is empty too, the connection's last message is used.
    if (!primary) {
      std::string m = TrimSpace(PQresultErrorMessage(res));
      return Error::New(m.empty() ? TrimSpace(PQerrorMessage(c_)) : m);
    }
    std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) msg += std::string(" (SQLSTATE ") + state + ")";
    // Wrapping the sentinel lets callers recognise the condition by its kind while the text still
    // shows the server's message and code.
    if (state && std::string_view(state) == "23505") return Error::Wrapped(msg, ErrUniqueViolation);
    // disk_full: the server could not extend a table, an index or its log.
    if (state && std::string_view(state) == "53100") return Error::Wrapped(msg, ErrDiskFull);
    return Error::New(msg);
  }

  PGconn* c_;
};

class Dialect final : public detail::TenantDialect {
 public:
  std::string_view Name() const override { return "postgres"; }
  // Runs after the placeholders have been renumbered; the rewrite changes only the function's name
  // and the space before its parenthesis, so the two do not disturb each other.
  std::string Rebind(std::string_view query) const override {
    return RewriteGroupConcat(PostgresRebind(query));
  }
  bool ReturnsInsertID() const override { return true; }
  std::string_view RowLock() const override { return " FOR UPDATE"; }
  bool WritesInWith() const override { return true; }

  Error BindTenant(const Ctx& ctx, Conn& conn, int64_t clinic_id) const override {
    // The false makes the setting last for the session, not just the transaction, so it stands
    // until another set_config overwrites it, as ReleaseTenant does. Both name and value travel as
    // parameters.
    Result<StmtResult> r =
        conn.Run(ctx, "SELECT set_config($1, $2, false)", {kClinicSetting, std::to_string(clinic_id)});
    if (!r.ok())
      return Error::Wrap(r.error(), "binding the connection to clinic " + std::to_string(clinic_id));
    return Error();
  }
  Error ReleaseTenant(const Ctx& ctx, Conn& conn) const override {
    Result<StmtResult> r = conn.Run(ctx, "SELECT set_config($1, '', false)", {kClinicSetting});
    return r.ok() ? Error() : r.error();
  }
};

// The connection parameters of an address, with the session time zone UTC.
struct Params {
  // Parallel lists: keys[i] belongs to values[i]. They own the strings that Connect lends to libpq
  // as plain pointers.
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Accepts whatever libpq does, URL or keyword form, and breaks it into single parameters so that
// one of them, options, can be extended.
Result<Params> ParseAddress(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string msg = err ? TrimSpace(err) : "out of memory";
    PQfreemem(err);
    return Error::Wrap(Error::New(msg), "parsing the postgres connection string");
  }
  Params p;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // Parameters the address leaves out are not passed on, so libpq still fills in its own
    // defaults for them when connecting.
    if (!o->val) continue;
    if (std::string_view(o->keyword) == "options") {
      options = o->val;
      continue;
    }
    p.keys.emplace_back(o->keyword);
    p.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  if (!options.empty()) options += " ";
  // Appended after the address's own options, so "-c a=b" becomes "-c a=b -c TimeZone=UTC". An
  // address that sets other options keeps them.
  options += "-c TimeZone=UTC";
  p.keys.emplace_back("options");
  p.values.push_back(options);
  return p;
}

// Connects without blocking, so that an ended ctx can abandon a slow server. Until PgConn takes c
// over at the end, each failure path after its creation has to go through fail, which frees it.
Result<std::unique_ptr<Conn>> Connect(const Ctx& ctx, const Params& p) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < p.keys.size(); ++i) {
    keys.push_back(p.keys[i].c_str());
    values.push_back(p.values[i].c_str());
  }
  // libpq finds the end of both arrays by a null key.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!c) return Error::New("out of memory");
  auto fail = [&](Error e) -> Error {
    PQfinish(c);
    return e;
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(Error::New(TrimSpace(PQerrorMessage(c))));
  // libpq asks callers to begin as though the last poll had said WRITING, so the first wait is for
  // the socket to become writable.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return fail(Error::New(TrimSpace(PQerrorMessage(c))));
    // The socket is fetched anew each round, because libpq may replace it when it moves on to
    // another address of the host.
    pollfd pfd{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (pfd.fd < 0) return fail(Error::New(TrimSpace(PQerrorMessage(c))));
    int ready = ::poll(&pfd, 1, 50);
    // Nothing happened within 50 ms: the only point in the loop where the ctx is looked at.
    // Otherwise PQconnectPoll takes the next step and says what to wait for.
    if (ready == 0) {
      if (Error e = ctx.Err()) return fail(e);
      continue;
    }
    st = PQconnectPoll(c);
  }
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(c));
}

Result<std::shared_ptr<DB>> OpenPool(const Ctx& ctx, const std::string& url, bool app) {
  CORV_ASSIGN_OR_RETURN(Params params, ParseAddress(url));
  detail::Pool::Limits limits;
  limits.max_open = 25;
  limits.max_idle = 25;
  if (app) {
    limits.lifetime = std::chrono::hours(1);
    limits.idle_time = std::chrono::minutes(5);
  }
  // The lambda holds its own copy of params, since the pool goes on opening connections long after
  // this function has returned.
  auto pool = std::make_unique<detail::Pool>([params](const Ctx& c) { return Connect(c, params); }, limits);
  auto db = std::make_shared<DB>(std::move(pool), NewDialect());
  // The pool connects on demand, so without this query a wrong address or password would not show
  // until the first real use.
  if (Result<Row> ping = db->QueryRow(ctx, "SELECT 1"); !ping.ok()) {
    db->Close();
    return Error::Wrap(ping.error(), "connecting to postgres");
  }
  return db;
}

// Accepts "app_rw" but not "App", "app-rw" or "1app". Names of this form need no quoting, and
// PostgreSQL's folding to lower case leaves them unchanged.
bool UsableRoleName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<store::Dialect> NewDialect() { return std::make_unique<Dialect>(); }

Result<std::shared_ptr<DB>> Open(const Ctx& ctx, const std::string& url) {
  CORV_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, OpenPool(ctx, url, true));
  // Superusers and BYPASSRLS roles skip the row policies that keep the clinics apart, so the role
  // is checked before the handle is given to anyone. A check that itself fails closes the handle
  // as well.
  Result<Row> row =
      db->QueryRow(ctx, "SELECT rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = CURRENT_USER");
  if (!row.ok()) {
    db->Close();
    return Error::Wrap(row.error(), "checking whether row-level security applies");
  }
  if (row->Bool(0)) {
    db->Close();
    return Error::New(
        "refusing to start: this database role bypasses row-level security, so every clinic would see every "
        "other clinic's records. Connect as a role created with NOSUPERUSER NOBYPASSRLS");
  }
  return db;
}

Result<std::shared_ptr<DB>> OpenForMigration(const Ctx& ctx, const std::string& url) {
  return OpenPool(ctx, url, false);
}

void SizePool(DB& db, int n) { db.SizePool(n); }

Error GrantAppRole(const Ctx& ctx, DB& db, const std::string& role) {
  if (!UsableRoleName(role)) return Error::New(text::Quote(role) + " is not a usable role name");
  // The name pattern above is what makes appending the name safe.
  const std::string statements[] = {
      "GRANT USAGE ON SCHEMA public TO " + role,
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + role,
      "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO " + role,
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + role,
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO " + role,
  };
  // The ON ALL grants reach only what exists now, so the migrations must have run. The default
  // privileges cover objects created later by the role executing them, which is why this runs on
  // the migration handle.
  for (const std::string& s : statements) {
    if (Result<ExecResult> r = db.Exec(ctx, s); !r.ok())
      return Error::Wrap(r.error(), "granting rights to " + role);
  }
  return Error();
}

std::string RoleOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  for (size_t i = 0; i < scheme; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user part, so one left unescaped in a password does not cut it short. The
  // user name then ends at the first colon.
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view user = rest.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string out;
  for (size_t i = 0; i < user.size(); ++i) {
    if (user[i] == '%') {
      // An escape cut short, as in "ab%4" where i + 2 = 4 equals the size, gives no role at all. A
      // whole one is decoded: "app%5Frw" has 5*16+15 = 95, an underscore, and gives "app_rw".
      if (i + 2 >= user.size()) return "";
      const int hi = HexValue(user[i + 1]);
      const int lo = HexValue(user[i + 2]);
      if (hi < 0 || lo < 0) return "";
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += user[i];
    }
  }
  return out;
}

// Holds one connection for the lock while the runner works through db on others. The lock belongs
// to a session, so the same connection must take and release it, and the pool must allow at least
// two.
Result<std::vector<std::string>> Migrate(const Ctx& ctx, DB& db) {
  Result<std::unique_ptr<Conn>> lease = db.pool().Acquire(ctx);
  if (!lease.ok()) return Error::Wrap(lease.error(), "reserving a connection to migrate");
  std::unique_ptr<Conn> conn = std::move(lease).value();
  const Args key{kMigrationLockKey};
  // Blocks until another migrator has released the lock; only the ctx puts a limit on the wait.
  if (Result<StmtResult> r = conn->Run(ctx, "SELECT pg_advisory_lock($1)", key); !r.ok()) {
    db.pool().Put(std::move(conn));
    return Error::Wrap(r.error(), "waiting for the migration lock");
  }
  Result<std::vector<std::string>> applied =
      store::Migrate(ctx, db, embedded::store_migrations(), "postgres");
  // Unlock whatever happened, even when the caller is giving up.
  auto [unlock_ctx, cancel] = Ctx::Background().WithTimeout(std::chrono::seconds(10));
  // Run refuses to start under an ended ctx, so the caller's could not be used here; the fresh one
  // allows ten seconds.
  if (Result<StmtResult> r = conn->Run(unlock_ctx, "SELECT pg_advisory_unlock($1)", key); !r.ok()) {
    conn->MarkBroken();  // closing the session drops the lock
  }
  cancel();
  // Put closes a connection marked broken, so a session that may still hold the lock is never lent
  // out again.
  db.pool().Put(std::move(conn));
  return applied;
}

}  // namespace corv::store::postgres
