#include "memory/remote.hpp"

#include <algorithm>
#include <set>

#include "llm/record_reader.hpp"
#include "llm/redact.hpp"
#include "runtime/log.hpp"

namespace drovik::memory {

namespace {

using persist::RespReply;
using persist::ValkeyConnection;
using Conn = std::shared_ptr<ValkeyConnection>;

// A command from its words. Coroutines here build argument lists with this, not with braced lists,
// which this compiler mishandles inside coroutine bodies.
template <class... A>
std::vector<std::string> cmd_of(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

template <class... C>
std::vector<std::vector<std::string>> cmds_of(C&&... c) {
  std::vector<std::vector<std::string>> v;
  v.reserve(sizeof...(c));
  (v.push_back(std::forward<C>(c)), ...);
  return v;
}

constexpr const char* kValkeySpan = "drovik_memory_valkey";
constexpr const char* kUpstashSpan = "drovik_memory_valkey::upstash";

// A transaction is run again when a concurrent writer changed its watched key; this bounds the rounds.
constexpr int kTransactionRounds = 16;

MemoryError backend_error(const char* what, const std::string& detail) {
  return MemoryError::backend(std::string(what) + detail);
}

MemResult<StoredEntry> read_entry(const std::string& text) {
  auto e = parse_stored_entry(text);
  if (!e) return unexpected(memory_error_from_json(e.error()));
  return std::move(*e);
}

std::vector<std::string> strings_of(const RespReply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.elements)
    if (e.kind == RespReply::Kind::Bulk || e.kind == RespReply::Kind::Simple) out.push_back(e.str);
  return out;
}

// Queues every command at once (one write) and collects the replies in order. With `link` (a reply's
// connection) the commands go only on that connection: a transaction is sent where its WATCH was, never
// unwatched on a connection opened again meanwhile.
rt::Task<std::vector<ValkeyConnection::Reply>> send_all(Conn c, std::vector<std::vector<std::string>> cmds,
                                                        std::uint64_t link = 0) {
  std::vector<rt::Task<ValkeyConnection::Reply>> waits;
  waits.reserve(cmds.size());
  for (auto& cmd : cmds) waits.push_back(link ? c->command_on(link, std::move(cmd)) : c->command(std::move(cmd)));
  std::vector<ValkeyConnection::Reply> out;
  out.reserve(waits.size());
  for (auto& w : waits) out.push_back(co_await std::move(w));
  co_return out;
}

// The failure of a transaction (MULTI, its commands, EXEC), if any: the first reply that failed. When every reply
// failed, the connection was lost after the transaction went out, and EXEC's failure says what MULTI's cannot: that
// the server may have run the transaction.
std::optional<std::string> transaction_failure(const std::vector<ValkeyConnection::Reply>& replies) {
  auto failed = std::find_if(replies.begin(), replies.end(), [](const auto& r) { return !r; });
  if (failed == replies.end()) return std::nullopt;
  if (std::none_of(replies.begin(), replies.end(), [](const auto& r) { return bool(r); })) return replies.back().error();
  return failed->error();
}

}  // namespace

drovik::Result<std::shared_ptr<ValkeyBackend>, std::string> ValkeyBackend::create(std::string_view url) {
  auto parsed = persist::parse_valkey_url(url);
  if (!parsed) return unexpected(std::move(parsed).error());
  persist::ValkeyUrl u = std::move(*parsed);
  // Operations connect within 1 s and expect each reply within 500 ms, unless the URL says otherwise.
  auto has_param = [&](std::string_view key) {
    std::string_view query = url.substr(std::min(url.size(), url.find('?')));
    for (char sep : {'?', '&'})
      if (query.find(std::string(1, sep) + std::string(key) + "=") != std::string_view::npos) return true;
    return false;
  };
  if (!has_param("connect_timeout")) u.connect_timeout = std::chrono::milliseconds(1000);
  if (!has_param("timeout")) u.reply_timeout = std::chrono::milliseconds(500);
  return std::make_shared<ValkeyBackend>(std::move(u));
}

rt::Task<MemResult<Conn>> ValkeyBackend::connection() {
  auto c = co_await ValkeyConnection::connect(url_);
  if (!c) co_return unexpected(backend_error("Valkey connection error: ", c.error()));
  co_return std::move(*c);
}

rt::Task<MemResult<void>> ValkeyBackend::put(StoredEntry entry) {
  log::Span span(kValkeySpan, log::Level::Info, "put", log::Fields{{"id", entry.id}});
  if (auto refused = unreadable_when_stored(entry)) co_return unexpected(std::move(*refused));
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  std::string json = stored_entry_json(entry);
  std::string key = keys.entry(entry.id);
  for (int round = 0; round < kTransactionRounds; ++round) {
    auto watched = co_await send_all(*c, cmds_of(cmd_of("WATCH", key), cmd_of("GET", key)));
    for (auto& r : watched)
      if (!r) co_return unexpected(backend_error("Valkey put error: ", r.error()));
    // The bands of the entry being replaced; an unreadable old text has none to clean up.
    std::vector<std::string> old_bands;
    if (watched[1]->kind == RespReply::Kind::Bulk)
      if (auto old = parse_stored_entry(watched[1]->str)) old_bands = std::move(old->bands);
    auto tx = cmds_of(cmd_of("MULTI"), cmd_of("SET", key, json), cmd_of("SADD", keys.ids(), entry.id));
    for (const auto& b : old_bands)
      if (std::find(entry.bands.begin(), entry.bands.end(), b) == entry.bands.end())
        tx.push_back(cmd_of("SREM", keys.band(b), entry.id));
    for (const auto& b : entry.bands) tx.push_back(cmd_of("SADD", keys.band(b), entry.id));
    tx.push_back(cmd_of("EXEC"));
    auto replies = co_await send_all(*c, std::move(tx), watched[0]->link);
    if (auto failed = transaction_failure(replies)) co_return unexpected(backend_error("Valkey put error: ", *failed));
    if (replies.back()->kind != RespReply::Kind::Nil) co_return MemResult<void>{};
  }
  co_return unexpected(backend_error("Valkey put error: ", "the entry kept changing under concurrent writers"));
}

rt::Task<MemResult<std::optional<StoredEntry>>> ValkeyBackend::get(const std::string& id) {
  log::Span span(kValkeySpan, log::Level::Info, "get", log::Fields{{"id", id}});
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  auto r = co_await (*c)->command(cmd_of("GET", keys.entry(id)));
  if (!r) co_return unexpected(backend_error("Valkey get error: ", r.error()));
  if (r->kind != RespReply::Kind::Bulk) co_return std::optional<StoredEntry>{};
  auto e = read_entry(r->str);
  if (!e) co_return unexpected(std::move(e).error());
  co_return std::optional<StoredEntry>(std::move(*e));
}

rt::Task<MemResult<bool>> ValkeyBackend::remove(const std::string& id) {
  log::Span span(kValkeySpan, log::Level::Info, "delete", log::Fields{{"id", id}});
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  std::string key = keys.entry(id);
  for (int round = 0; round < kTransactionRounds; ++round) {
    auto watched = co_await send_all(*c, cmds_of(cmd_of("WATCH", key), cmd_of("GET", key)));
    for (auto& r : watched)
      if (!r) co_return unexpected(backend_error("Valkey delete/get error: ", r.error()));
    if (watched[1]->kind != RespReply::Kind::Bulk) {
      (void)co_await (*c)->command(cmd_of("UNWATCH"));
      co_return false;
    }
    auto e = read_entry(watched[1]->str);
    if (!e) {
      (void)co_await (*c)->command(cmd_of("UNWATCH"));
      co_return unexpected(std::move(e).error());
    }
    auto tx = cmds_of(cmd_of("MULTI"), cmd_of("DEL", key), cmd_of("SREM", keys.ids(), id));
    for (const auto& b : e->bands) tx.push_back(cmd_of("SREM", keys.band(b), id));
    tx.push_back(cmd_of("EXEC"));
    auto replies = co_await send_all(*c, std::move(tx), watched[0]->link);
    if (auto failed = transaction_failure(replies)) {
      MemoryError err = backend_error("Valkey delete error: ", *failed);
      // EXEC went out and its reply was lost: the entry may be gone by this call, which a retry must not deny.
      if (!replies.back() && persist::may_have_run(replies.back().error())) err.maybe_applied = true;
      co_return unexpected(std::move(err));
    }
    if (replies.back()->kind != RespReply::Kind::Nil) co_return true;
  }
  co_return unexpected(backend_error("Valkey delete error: ", "the entry kept changing under concurrent writers"));
}

rt::Task<MemResult<std::vector<StoredEntry>>> ValkeyBackend::fetch(Conn c, std::vector<std::string> ids,
                                                                    std::uint64_t link, const char* what) {
  std::vector<std::string> cmd = cmd_of("MGET");
  for (const auto& id : ids) cmd.push_back(keys.entry(id));
  // On a connection opened again meanwhile the ids of one server would be read on another.
  auto r = co_await c->command_on(link, std::move(cmd));
  if (!r) co_return unexpected(backend_error(what, r.error()));
  std::vector<StoredEntry> out;
  for (const auto& v : r->elements) {
    if (v.kind != RespReply::Kind::Bulk) continue;
    auto e = read_entry(v.str);
    if (!e) co_return unexpected(std::move(e).error());
    out.push_back(std::move(*e));
  }
  co_return out;
}

rt::Task<MemResult<std::vector<StoredEntry>>> ValkeyBackend::list() {
  log::Span span(kValkeySpan, log::Level::Info, "list");
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  auto r = co_await (*c)->command(cmd_of("SMEMBERS", keys.ids()));
  if (!r) co_return unexpected(backend_error("Valkey list/smembers error: ", r.error()));
  auto ids = strings_of(*r);
  if (ids.empty()) co_return std::vector<StoredEntry>{};
  co_return co_await fetch(*c, std::move(ids), r->link, "Valkey list/mget error: ");
}

rt::Task<MemResult<std::uint64_t>> ValkeyBackend::len() {
  log::Span span(kValkeySpan, log::Level::Info, "len");
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  auto r = co_await (*c)->command(cmd_of("SCARD", keys.ids()));
  if (!r) co_return unexpected(backend_error("Valkey len error: ", r.error()));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(0, r->integer));
}

rt::Task<MemResult<std::vector<StoredEntry>>> ValkeyBackend::search_by_bands(const std::vector<std::string>& bands,
                                                                             std::uint64_t limit) {
  log::Span span(kValkeySpan, log::Level::Info, "search_by_bands", log::Fields{{"limit", limit}});
  if (bands.empty()) co_return std::vector<StoredEntry>{};
  auto c = co_await connection();
  if (!c) co_return unexpected(std::move(c).error());
  std::vector<std::string> cmd = cmd_of("SUNION");
  for (const auto& b : bands) cmd.push_back(keys.band(b));
  auto r = co_await (*c)->command(std::move(cmd));
  if (!r) co_return unexpected(backend_error("Valkey search/sunion error: ", r.error()));
  auto ids = strings_of(*r);
  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
  if (ids.empty()) co_return std::vector<StoredEntry>{};
  co_return co_await fetch(*c, std::move(ids), r->link, "Valkey search/mget error: ");
}

// ---- Upstash ----------------------------------------------------------------------------------------------

bool bearer_transport_allowed(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return o;
  };
  std::string u = lower(url);
  if (u.rfind("https://", 0) == 0) return true;
  if (u.rfind("http://", 0) != 0) return false;
  std::string_view rest = std::string_view(u).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

UpstashBackend::UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                               std::shared_ptr<llm::HttpClient> client)
    : rest_url_(std::move(rest_url)), rest_token_(std::move(rest_token)), client_(std::move(client)) {
  while (!rest_url_.empty() && rest_url_.back() == '/') rest_url_.pop_back();
  keys.prefix = std::move(prefix);
  // A refusal may quote the request (its bearer token, the URL's credentials): the error texts mask them.
  llm::remember_secret(rest_token_);
  llm::remember_url_secrets(rest_url_);
}

namespace {

std::string command_json(const std::vector<std::string>& cmd) {
  std::string out = "[";
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ',';
    write_json_string(out, cmd[i]);
  }
  return out + "]";
}

std::string compact(const Json& j) {
  std::string s;
  write_json_value(s, j);
  return s;
}

llm::HttpRequest upstash_request(std::string url, const std::string& token, std::string body) {
  auto req = llm::HttpRequest::post(std::move(url));
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

struct UpstashReply {
  Json result;
  std::optional<std::string> error;
};

drovik::Result<UpstashReply, std::string> read_reply(llm::ValueRef v) {
  using namespace llm;
  static constexpr FieldSpec kFields[] = {{"result", Presence::Defaulted}, {"error", Presence::Defaulted}};
  static const RecordName kName = RecordName::structure("UpstashReply");
  UpstashReply r;
  auto st = read_record(v, kName, kFields, [&](std::size_t i, ValueRef f) -> DecodeStatus {
    if (i == 0) return read_into(f, r.result);
    return read_into(f, r.error);
  });
  if (!st) return unexpected(std::move(st).error().message);
  return r;
}

MemResult<std::vector<std::string>> string_list(const Json& v) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return unexpected(MemoryError::backend("Upstash: expected array, got " + compact(v)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_null()) return unexpected(MemoryError::backend("Upstash: unexpected null in string array"));
    if (!e.is_string()) return unexpected(MemoryError::backend("Upstash: expected string in array, got " + compact(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

rt::Task<MemResult<Json>> UpstashBackend::command(std::vector<std::string> cmd, bool once) {
  auto req = upstash_request(rest_url_, rest_token_, command_json(cmd));
  req.fresh_connection = once;
  auto resp = co_await client_->send(std::move(req));
  if (!resp) {
    // A command sent once that got no reply may have run all the same (a refusal comes as a reply).
    MemoryError err = MemoryError::backend("Upstash HTTP error: " + llm::mask_secrets(resp.error().to_string()));
    err.maybe_applied = once;
    co_return unexpected(std::move(err));
  }
  if (resp->status < 200 || resp->status >= 300)
    co_return unexpected(MemoryError::backend("Upstash " + std::to_string(resp->status) +
                                              " error: " + llm::mask_secrets(resp->text())));
  auto parsed = llm::read_json_text<UpstashReply>(resp->body, [](llm::ValueRef v) -> llm::Decoded<UpstashReply> {
    auto r = read_reply(v);
    if (!r) return unexpected(llm::DecodeError{r.error()});
    return std::move(*r);
  });
  if (!parsed) co_return unexpected(memory_error_from_json(parsed.error().message));
  if (parsed->error) co_return unexpected(MemoryError::backend("Upstash command error: " + llm::mask_secrets(*parsed->error)));
  co_return std::move(parsed->result);
}

rt::Task<MemResult<std::vector<StoredEntry>>> UpstashBackend::mget(std::vector<std::string> ids) {
  std::vector<std::string> cmd = cmd_of("MGET");
  for (const auto& id : ids) cmd.push_back(keys.entry(id));
  auto r = co_await command(std::move(cmd));
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<StoredEntry> out;
  if (r->is_null()) co_return out;
  if (!r->is_array()) co_return unexpected(MemoryError::backend("Upstash: expected array, got " + compact(*r)));
  for (const auto& v : *r) {
    if (v.is_null()) continue;
    if (!v.is_string())
      co_return unexpected(MemoryError::backend("Upstash: expected string|null in mget array, got " + compact(v)));
    auto e = read_entry(v.get<std::string>());
    if (!e) co_return unexpected(std::move(e).error());
    out.push_back(std::move(*e));
  }
  co_return out;
}

namespace {

// The REST endpoint keeps no connection state, so there is no WATCH: a put or a delete reads the entry, then
// sends a script that makes its changes only if the entry key still holds what was read (the server runs a
// script without interleaving other commands). A script that finds the entry changed answers 0, and the
// operation reads again.
//
// KEYS: the entry key, the id set, the bands to leave (ARGV[5] of them), the bands to join.
// ARGV: "1" when the entry key held ARGV[2] when read ("0" when it was missing), the new text, the id.
constexpr const char* kPutScript =
    "local cur = redis.call('GET', KEYS[1])\n"
    "if (ARGV[1] == '1' and cur ~= ARGV[2]) or (ARGV[1] == '0' and cur) then return 0 end\n"
    "redis.call('SET', KEYS[1], ARGV[3])\n"
    "redis.call('SADD', KEYS[2], ARGV[4])\n"
    "local leave = 2 + tonumber(ARGV[5])\n"
    "for i = 3, #KEYS do\n"
    "  if i <= leave then redis.call('SREM', KEYS[i], ARGV[4]) else redis.call('SADD', KEYS[i], ARGV[4]) end\n"
    "end\n"
    "return 1\n";

// KEYS: the entry key, the id set, the bands of the entry read. ARGV: the text read, the id.
constexpr const char* kDeleteScript =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end\n"
    "redis.call('DEL', KEYS[1])\n"
    "redis.call('SREM', KEYS[2], ARGV[2])\n"
    "for i = 3, #KEYS do redis.call('SREM', KEYS[i], ARGV[2]) end\n"
    "return 1\n";

// EVAL of a script: keys and arguments after it, as the command's words.
std::vector<std::string> eval_of(const char* script, std::vector<std::string> keys, std::vector<std::string> args) {
  std::vector<std::string> cmd = cmd_of("EVAL", script, std::to_string(keys.size()));
  cmd.reserve(cmd.size() + keys.size() + args.size());
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

// A script's answer: true when it made its changes, false when it found the entry changed.
MemResult<bool> script_applied(const Json& v) {
  if (v == 1) return true;
  if (v == 0) return false;
  return unexpected(MemoryError::backend("Upstash: expected 0 or 1 from the script, got " + compact(v)));
}

// The result of GET: the text, or none for a missing key.
MemResult<std::optional<std::string>> optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return unexpected(MemoryError::backend("Upstash: expected string|null, got " + compact(v)));
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

// put replaces an entry whole: the id leaves the band sets of the entry it replaces, atomically with the write.
rt::Task<MemResult<void>> UpstashBackend::put(StoredEntry entry) {
  log::Span span(kUpstashSpan, log::Level::Info, "put", log::Fields{{"id", entry.id}});
  if (auto refused = unreadable_when_stored(entry)) co_return unexpected(std::move(*refused));
  std::string key = keys.entry(entry.id);
  std::string json = stored_entry_json(entry);
  for (int round = 0; round < kTransactionRounds; ++round) {
    auto r = co_await command(cmd_of("GET", key));
    if (!r) co_return unexpected(std::move(r).error());
    auto old = optional_string(*r);
    if (!old) co_return unexpected(std::move(old).error());
    // The bands of the entry being replaced; an unreadable old text has none to clean up.
    std::vector<std::string> band_keys, leave;
    if (*old)
      if (auto prev = parse_stored_entry(**old))
        for (const auto& b : prev->bands)
          if (std::find(entry.bands.begin(), entry.bands.end(), b) == entry.bands.end()) leave.push_back(b);
    band_keys.reserve(2 + leave.size() + entry.bands.size());
    band_keys.push_back(key);
    band_keys.push_back(keys.ids());
    for (const auto& b : leave) band_keys.push_back(keys.band(b));
    for (const auto& b : entry.bands) band_keys.push_back(keys.band(b));
    auto done = co_await command(eval_of(kPutScript, std::move(band_keys),
                                         cmd_of(*old ? "1" : "0", old->value_or(std::string()), json, entry.id,
                                                std::to_string(leave.size()))));
    if (!done) co_return unexpected(std::move(done).error());
    auto applied = script_applied(*done);
    if (!applied) co_return unexpected(std::move(applied).error());
    if (*applied) co_return MemResult<void>{};
  }
  co_return unexpected(MemoryError::backend("Upstash put error: the entry kept changing under concurrent writers"));
}

rt::Task<MemResult<std::optional<StoredEntry>>> UpstashBackend::get(const std::string& id) {
  log::Span span(kUpstashSpan, log::Level::Info, "get", log::Fields{{"id", id}});
  auto r = co_await command(cmd_of("GET", keys.entry(id)));
  if (!r) co_return unexpected(std::move(r).error());
  if (r->is_null()) co_return std::optional<StoredEntry>{};
  if (!r->is_string()) co_return unexpected(MemoryError::backend("Upstash: expected string|null, got " + compact(*r)));
  auto e = read_entry(r->get<std::string>());
  if (!e) co_return unexpected(std::move(e).error());
  co_return std::optional<StoredEntry>(std::move(*e));
}

rt::Task<MemResult<bool>> UpstashBackend::remove(const std::string& id) {
  log::Span span(kUpstashSpan, log::Level::Info, "delete", log::Fields{{"id", id}});
  std::string key = keys.entry(id);
  for (int round = 0; round < kTransactionRounds; ++round) {
    auto r = co_await command(cmd_of("GET", key));
    if (!r) co_return unexpected(std::move(r).error());
    auto text = optional_string(*r);
    if (!text) co_return unexpected(std::move(text).error());
    if (!*text) co_return false;
    auto e = read_entry(**text);
    if (!e) co_return unexpected(std::move(e).error());
    std::vector<std::string> ks = cmd_of(key, keys.ids());
    for (const auto& b : e->bands) ks.push_back(keys.band(b));
    // Sent once: had the transport sent it again after its reply was lost, the second run would find the entry
    // gone (the first removed it) and the delete would answer that there was none.
    auto done = co_await command(eval_of(kDeleteScript, std::move(ks), cmd_of(std::move(**text), id)), true);
    if (!done) co_return unexpected(std::move(done).error());
    auto applied = script_applied(*done);
    if (!applied) co_return unexpected(std::move(applied).error());
    if (*applied) co_return true;
  }
  co_return unexpected(MemoryError::backend("Upstash delete error: the entry kept changing under concurrent writers"));
}

rt::Task<MemResult<std::vector<StoredEntry>>> UpstashBackend::list() {
  log::Span span(kUpstashSpan, log::Level::Info, "list");
  auto r = co_await command(cmd_of("SMEMBERS", keys.ids()));
  if (!r) co_return unexpected(std::move(r).error());
  auto ids = string_list(*r);
  if (!ids) co_return unexpected(std::move(ids).error());
  if (ids->empty()) co_return std::vector<StoredEntry>{};
  co_return co_await mget(std::move(*ids));
}

rt::Task<MemResult<std::uint64_t>> UpstashBackend::len() {
  log::Span span(kUpstashSpan, log::Level::Info, "len");
  auto r = co_await command(cmd_of("SCARD", keys.ids()));
  if (!r) co_return unexpected(std::move(r).error());
  if (r->is_number_unsigned()) co_return r->get<std::uint64_t>();
  if (r->is_number()) co_return unexpected(MemoryError::backend("Upstash: number " + compact(*r) + " is not a valid u64"));
  co_return unexpected(MemoryError::backend("Upstash: expected number, got " + compact(*r)));
}

rt::Task<MemResult<std::vector<StoredEntry>>> UpstashBackend::search_by_bands(const std::vector<std::string>& bands,
                                                                              std::uint64_t limit) {
  log::Span span(kUpstashSpan, log::Level::Info, "search_by_bands", log::Fields{{"limit", limit}});
  if (bands.empty()) co_return std::vector<StoredEntry>{};
  std::vector<std::string> cmd = cmd_of("SUNION");
  for (const auto& b : bands) cmd.push_back(keys.band(b));
  auto r = co_await command(std::move(cmd));
  if (!r) co_return unexpected(std::move(r).error());
  auto ids = string_list(*r);
  if (!ids) co_return unexpected(std::move(ids).error());
  if (ids->size() > limit) ids->resize(static_cast<std::size_t>(limit));
  if (ids->empty()) co_return std::vector<StoredEntry>{};
  co_return co_await mget(std::move(*ids));
}

}  // namespace drovik::memory
