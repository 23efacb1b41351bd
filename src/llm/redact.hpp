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
// an error message that quotes a URL. Punctuation that ends a sentence or a clause right after the URL
// (".", ",", ":", ";", "!", "?", closing brackets) is not taken as part of it.
std::string redact_urls_in_text(std::string_view text);

// The values of key-bearing query parameters ("?api_key=S", "&sig=S") in a free text replaced by
// "REDACTED", also where no scheme and host stand before them (a request path quoted by a server).
std::string redact_query_params_in_text(std::string_view text);

// Remembers a credential that this process sends (an API key), so that `mask_secrets` hides it
// wherever it shows up later, for instance in a server's error reply that echoes the request's
// headers. Texts shorter than 4 bytes are not remembered (they would mask ordinary words); at most
// 1024 distinct credentials are kept.
void remember_secret(std::string_view secret);

// Remembers the credentials a request URL carries: the password of its user info and the values of its
// key-bearing query parameters (as written and percent-decoded; values of 8 bytes or more), so that
// `mask_secrets` hides them wherever they show up later, with or without the URL around them. These are
// kept apart from the credentials of `remember_secret`: only the 256 most recent are remembered (a signed
// URL carries a new signature each time), and they never take a configured key's place.
void remember_url_secrets(std::string_view url);

// The text with every remembered credential and every bearer token ("Bearer <token>", any letter
// case, a token of 8 or more characters) replaced by "[REDACTED]", every URL passed through `redact_url`
// and the key-bearing query parameters outside URLs masked by `redact_query_params_in_text`.
std::string mask_secrets(std::string_view text);

}  // namespace drovik::llm
