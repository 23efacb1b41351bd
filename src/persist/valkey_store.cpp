#include "persist/valkey_store.hpp"

#include <charconv>

#include "runtime/log.hpp"

namespace drovik::persist {
namespace {
constexpr std::string_view kValkeyStoreTarget = "drovik_persist::valkey";

}

std::optional<std::string> ValkeyCheckpointStore::ttl_error(std::optional<uint64_t> ttl_seconds) {
  if (ttl_seconds && *ttl_seconds == 0)
    return std::string("ttl_seconds must be at least 1 (a key cannot expire after 0 seconds); "
                       "leave it out for keys that never expire");
  if (ttl_seconds && *ttl_seconds > kMaxTtlSeconds)
    return "ttl_seconds is too large (at most " + std::to_string(kMaxTtlSeconds) + " seconds)";
  return std::nullopt;
}

rt::Task<PersistResult<std::shared_ptr<ValkeyCheckpointStore>>> ValkeyCheckpointStore::connect(
    std::string url, std::optional<uint64_t> ttl_seconds) {
  if (auto bad = ttl_error(ttl_seconds)) co_return drovik::unexpected(PersistError::redis(*bad));
  auto parsed = parse_valkey_url(url);
  if (!parsed) co_return drovik::unexpected(PersistError::redis(parsed.error()));
  auto conn = co_await ValkeyConnection::connect(std::move(*parsed));
  if (!conn) co_return drovik::unexpected(PersistError::redis(conn.error()));
  co_return std::make_shared<ValkeyCheckpointStore>(std::move(*conn), ttl_seconds);
}

std::string ValkeyCheckpointStore::key_for(const rt::Uuid& run_id) {
  return std::string(kCheckpointKeyPrefix) + run_id.to_string();
}

namespace {
using Reply = ValkeyConnection::Reply;

rt::Task<PersistResult<void>> acknowledged(rt::Task<Reply> reply) {
  auto r = co_await std::move(reply);
  PersistResult<void> out;
  if (!r) out = drovik::unexpected(PersistError::redis(r.error()));
  co_return out;
}

rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> loaded(rt::Task<Reply> reply) {
  auto r = co_await std::move(reply);
  if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
  if (r->kind == RespReply::Kind::Nil) co_return std::optional<WorkflowCheckpoint>{};
  if (r->kind != RespReply::Kind::Bulk) co_return drovik::unexpected(PersistError::redis("unexpected reply to GET"));
  auto cp = decode_stored_checkpoint(std::string_view(r->str));
  if (!cp) co_return drovik::unexpected(PersistError::serialization(cp.error()));
  co_return std::optional<WorkflowCheckpoint>(std::move(*cp));
}

std::vector<std::string> scan_command(const std::string& cursor) {
  return {"SCAN", cursor, "MATCH", std::string(kCheckpointKeyPrefix) + "*", "COUNT", "100"};
}

// Follows the SCAN cursor from the first reply on. The GET of every key is queued as soon as its batch
// arrives, so the reads travel pipelined behind the scan; their replies are then taken in key order. The
// later pages and the reads go only on the connection that answered the first page: continued on a new
// connection (the server restarted, or another server took its address), the cursor would walk another key
// table and the listing would miss entries without an error.

rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> listed(std::shared_ptr<ValkeyConnection> conn,
                                                                 rt::Task<Reply> first_scan) {
  const PersistError bad_scan = PersistError::redis("unexpected reply to SCAN");
  // Keys are kept as the scan reports them: one that the server repeats (it may while its table is resized) is
  // fetched and listed once for every time it was reported.
  std::vector<std::string> keys;
  std::vector<rt::Task<Reply>> gets;
  std::optional<rt::Task<Reply>> scan(std::move(first_scan));
  std::uint64_t link = 0;
  for (;;) {
    auto r = co_await std::move(*scan);
    scan.reset();
    if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
    const RespReply& rep = *r;
    if (link == 0) link = rep.link;
    if (rep.kind != RespReply::Kind::Array || rep.elements.size() != 2 ||
        rep.elements[0].kind != RespReply::Kind::Bulk || rep.elements[1].kind != RespReply::Kind::Array)
      co_return drovik::unexpected(bad_scan);
    uint64_t next = 0;
    const std::string& c = rep.elements[0].str;
    auto pr = std::from_chars(c.data(), c.data() + c.size(), next);
    if (c.empty() || pr.ec != std::errc() || pr.ptr != c.data() + c.size()) co_return drovik::unexpected(bad_scan);
    for (const auto& k : rep.elements[1].elements)
      if (k.kind != RespReply::Kind::Bulk) co_return drovik::unexpected(bad_scan);
    for (const auto& k : rep.elements[1].elements) {
      keys.push_back(k.str);
      gets.push_back(conn->command_on(link, {"GET", k.str}));
    }
    if (next == 0) break;
    scan.emplace(conn->command_on(link, scan_command(std::to_string(next))));
  }

  std::vector<WorkflowCheckpoint> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = co_await std::move(gets[i]);
    if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
    if (r->kind == RespReply::Kind::Nil) continue;  // expired or deleted since the scan
    if (r->kind != RespReply::Kind::Bulk) co_return drovik::unexpected(PersistError::redis("unexpected reply to GET"));
    auto cp = decode_stored_checkpoint(std::string_view(r->str));
    if (!cp) {
      DROVIK_WARN(kValkeyStoreTarget, "skipping malformed checkpoint entry", {"key", keys[i]}, {"error", cp.error().message});
      continue;
    }
    out.push_back(std::move(*cp));
  }
  sort_newest_first(out);
  co_return out;
}
}  // namespace

// Each operation queues its first command at the call, so operations reach the server in the order
// of the calls.
rt::Task<PersistResult<void>> ValkeyCheckpointStore::save(SharedCheckpoint cp) {
  auto stored = stored_form(*cp);
  if (!stored) return failed_task<void>(std::move(stored.error()));
  return save_stored(cp->run_id, std::make_shared<const Bytes>(std::move(*stored)));
}

rt::Task<PersistResult<void>> ValkeyCheckpointStore::save_stored(rt::Uuid run_id, SharedBytes stored) {
  std::string key = key_for(run_id);
  std::string value(stored->begin(), stored->end());
  std::vector<std::string> args;
  if (ttl_)
    args = {"SETEX", std::move(key), std::to_string(*ttl_), std::move(value)};
  else
    args = {"SET", std::move(key), std::move(value)};
  return acknowledged(conn_->command(std::move(args)));
}

rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> ValkeyCheckpointStore::load(rt::Uuid run_id) {
  return loaded(conn_->command({"GET", key_for(run_id)}));
}

rt::Task<PersistResult<void>> ValkeyCheckpointStore::remove(rt::Uuid run_id) {
  return acknowledged(conn_->command({"DEL", key_for(run_id)}));
}

rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> ValkeyCheckpointStore::list() {
  return listed(conn_, conn_->command(scan_command("0")));
}

}  // namespace drovik::persist
