// Memory backends on a server: Valkey over the RESP client, and Upstash over its REST commands.
// Both keep one key per entry (its JSON text), a set of all ids and one set per band.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm/http/http.hpp"
#include "memory/backend.hpp"
#include "persist/valkey_client.hpp"

namespace drovik::memory {

inline constexpr const char* kDefaultPrefix = "drovik:memory:";

struct KeyLayout {
  std::string prefix = kDefaultPrefix;
  std::string entry(const std::string& id) const { return prefix + "entry:" + id; }
  std::string ids() const { return prefix + "ids"; }
  std::string band(const std::string& b) const { return prefix + "bands:" + b; }
};

// put and delete run as WATCH / MULTI / EXEC on the entry key: a put also removes the id from the band
// sets of the entry it replaces, and a put and a delete of the same id never interleave (a transaction
// that saw the key change is run again).
class ValkeyBackend final : public MemoryBackend {
 public:
  // Parses the URL only; connections are opened by the operations.
  static drovik::Result<std::shared_ptr<ValkeyBackend>, std::string> create(std::string_view url);

  DROVIK_MEMORY_BACKEND_OPERATIONS

  KeyLayout keys;
  explicit ValkeyBackend(persist::ValkeyUrl url) : url_(std::move(url)) {}

 private:
  rt::Task<MemResult<std::shared_ptr<persist::ValkeyConnection>>> connection();
  // The entries of `ids`, read on the connection `link` that gave the ids (RespReply::link).
  rt::Task<MemResult<std::vector<StoredEntry>>> fetch(std::shared_ptr<persist::ValkeyConnection> c,
                                                       std::vector<std::string> ids, std::uint64_t link,
                                                       const char* what);
  persist::ValkeyUrl url_;
};

// Bearer credentials are only sent over https, or over plain http to a loopback host.
bool bearer_transport_allowed(std::string_view url);

// put and delete read the entry, then change it with a script that runs only while the entry still holds
// what was read (run again otherwise): a put also removes the id from the band sets of the entry it
// replaces, and concurrent writers of one id never leave it in the band set of another version.
class UpstashBackend final : public MemoryBackend {
 public:
  UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                 std::shared_ptr<llm::HttpClient> client);

  DROVIK_MEMORY_BACKEND_OPERATIONS

  const std::string& rest_url() const { return rest_url_; }
  KeyLayout keys;

 private:
  // One command: its reply's result. A command sent `once` is never sent again by the transport (see
  // HttpRequest::fresh_connection): its lost reply fails the call.
  rt::Task<MemResult<Json>> command(std::vector<std::string> cmd, bool once = false);
  rt::Task<MemResult<std::vector<StoredEntry>>> mget(std::vector<std::string> ids);
  std::string rest_url_;
  std::string rest_token_;
  std::shared_ptr<llm::HttpClient> client_;
};

}  // namespace drovik::memory
