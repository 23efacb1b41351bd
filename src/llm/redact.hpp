// Credentials never go into an error text, a log line or a span field: every URL passes through
// `redact_url` before it is put into one.
#pragma once

#include <string>
#include <string_view>

namespace drovik::llm {

// The URL with its user info removed ("https://user:pw@host/" gives "https://host/") and the values
// of key-bearing query parameters (key, api_key, apikey, access_token, token, sig, signature,
// secret, password, auth, code, X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token, ... ;
// matched without regard to case, also with '-' for '_') replaced by "REDACTED". Everything else is
// kept byte for byte. Text that is not a URL is given back unchanged.
std::string redact_url(std::string_view url);

// Applies `redact_url` to every URL (a scheme followed by "://") found inside a free text, such as
// an error message that quotes a URL.
std::string redact_urls_in_text(std::string_view text);

}  // namespace drovik::llm
