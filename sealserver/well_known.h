// Domain confirmation for signer identities: the server reads a small text
// file the signer publishes on its domain and looks for the device's line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace verimo::sealserver {

// The default place of the file; "{domain}" stands for the domain.
inline constexpr std::string_view kWellKnownURL = "https://{domain}/.well-known/verimo.txt";

// A host name: dot-separated labels of letters, digits and inner hyphens,
// 1 to 63 bytes each, 253 bytes at most, the last beginning with a letter
// (so no IP address in any spelling). Nothing else can reach a URL.
bool ValidDomain(std::string_view domain);

// The file's URL for `domain` from a template holding "{domain}".
std::string WellKnownURL(std::string_view templ, std::string_view domain);

// Fetches `url` (http or https, at most 64 KiB, 10 s, up to 3 redirects)
// and returns its body when the status is 200.
base::Result<std::string> FetchText(const std::string& url);
// FetchText for a signer's own domain: refused when the host resolves to a
// loopback, private, link-local or otherwise non-public address, and no
// connection (also after a redirect) goes to such an address.
base::Result<std::string> FetchPublicText(const std::string& url);
// The fetch behind both; `public_only` as FetchPublicText.
base::Result<std::string> Fetch(const std::string& url, bool public_only);

// True when one line of `text` (surrounding white space ignored) is `line`.
bool HasLine(std::string_view text, std::string_view line);

}  // namespace verimo::sealserver

namespace verimo::sealserver {

// True for http(s) URLs whose host is 127.0.0.1, localhost or [::1]: the
// only places a replaced well-known location may point to.
bool LoopbackURL(std::string_view url);

}  // namespace verimo::sealserver
