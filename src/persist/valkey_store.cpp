#include "persist/valkey_store.hpp"

#include <charconv>
#include <unordered_set>

#include "runtime/log.hpp"

namespace drovik::persist {
namespace {
constexpr std::string_view kLogTarget = "drovik_persist::valkey";
}

std::optional<std::string> ValkeyCheckpointStore::ttl_error(std::optional<uint64_t> ttl_seconds) {
  if (ttl_seconds && *ttl_seconds == 0)
    return std::string("ttl_seconds must be at least 1 (a key cannot expire after 0 seconds); "
                       "leave it out for keys that never expire");
  if (ttl_seconds && *ttl_seconds > static_cast<uint64_t>(INT64_MAX))
    return std::string("ttl_seconds is too large");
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

rt::Task<PersistResult<void>> ValkeyCheckpointStore::save(WorkflowCheckpoint cp) {
  auto conn = conn_;
  std::string key = key_for(cp.run_id);
  std::string value;
  try {
    Bytes b = cp.to_msgpack();
    value.assign(b.begin(), b.end());
  } catch (const std::exception& e) {
    co_return drovik::unexpected(PersistError::binary_serialization(e.what()));
  }
  std::vector<std::string> args;
  if (ttl_)
    args = {"SETEX", std::move(key), std::to_string(*ttl_), std::move(value)};
  else
    args = {"SET", std::move(key), std::move(value)};
  auto r = co_await conn->command(std::move(args));
  if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
  co_return PersistResult<void>{};
}

rt::Task<PersistResult<std::optional<WorkflowCheckpoint>>> ValkeyCheckpointStore::load(rt::Uuid run_id) {
  auto conn = conn_;
  std::vector<std::string> args{"GET", key_for(run_id)};
  auto r = co_await conn->command(std::move(args));
  if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
  if (r->kind == RespReply::Kind::Nil) co_return std::optional<WorkflowCheckpoint>{};
  if (r->kind != RespReply::Kind::Bulk) co_return drovik::unexpected(PersistError::redis("unexpected reply to GET"));
  auto cp = decode_stored_checkpoint(std::string_view(r->str));
  if (!cp) co_return drovik::unexpected(PersistError::serialization(cp.error()));
  co_return std::optional<WorkflowCheckpoint>(std::move(*cp));
}

rt::Task<PersistResult<void>> ValkeyCheckpointStore::remove(rt::Uuid run_id) {
  auto conn = conn_;
  std::vector<std::string> args{"DEL", key_for(run_id)};
  auto r = co_await conn->command(std::move(args));
  if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
  co_return PersistResult<void>{};
}

rt::Task<PersistResult<std::vector<WorkflowCheckpoint>>> ValkeyCheckpointStore::list() {
  auto conn = conn_;
  const std::string pattern = std::string(kCheckpointKeyPrefix) + "*";
  // A key reported by more than one SCAN batch (the server may repeat keys while its table
  // is resized) is fetched once.
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    std::vector<std::string> args{"SCAN", cursor, "MATCH", pattern, "COUNT", "100"};
    auto r = co_await conn->command(std::move(args));
    if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
    const RespReply& rep = *r;
    if (rep.kind != RespReply::Kind::Array || rep.elements.size() != 2 ||
        rep.elements[0].kind != RespReply::Kind::Bulk || rep.elements[1].kind != RespReply::Kind::Array)
      co_return drovik::unexpected(PersistError::redis("unexpected reply to SCAN"));
    uint64_t next = 0;
    const std::string& c = rep.elements[0].str;
    auto pr = std::from_chars(c.data(), c.data() + c.size(), next);
    if (c.empty() || pr.ec != std::errc() || pr.ptr != c.data() + c.size())
      co_return drovik::unexpected(PersistError::redis("unexpected reply to SCAN"));
    for (const auto& k : rep.elements[1].elements) {
      if (k.kind != RespReply::Kind::Bulk) co_return drovik::unexpected(PersistError::redis("unexpected reply to SCAN"));
      if (seen.insert(k.str).second) keys.push_back(k.str);
    }
    cursor = std::to_string(next);
  } while (cursor != "0");

  std::vector<WorkflowCheckpoint> out;
  for (const auto& key : keys) {
    std::vector<std::string> args{"GET", key};
    auto r = co_await conn->command(std::move(args));
    if (!r) co_return drovik::unexpected(PersistError::redis(r.error()));
    if (r->kind == RespReply::Kind::Nil) continue;  // expired or deleted since the scan
    if (r->kind != RespReply::Kind::Bulk) co_return drovik::unexpected(PersistError::redis("unexpected reply to GET"));
    auto cp = decode_stored_checkpoint(std::string_view(r->str));
    if (!cp) {
      DROVIK_WARN(kLogTarget, "skipping malformed checkpoint entry", {"key", key}, {"error", cp.error().message});
      continue;
    }
    out.push_back(std::move(*cp));
  }
  sort_newest_first(out);
  co_return out;
}

}  // namespace drovik::persist
