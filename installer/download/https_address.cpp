#include "https_address.h"

#include <curl/curl.h>

#include <memory>
#include <strings.h>

namespace kap::download {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool hasPart(CURLU* url, CURLUPart part, std::string& value)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return false;
    value = text;
    curl_free(text);
    return true;
}

} // namespace

bool isHttpsAddress(const std::string& address)
{
    // The parser below forgives a missing slash; an address must not need that.
    if (strncasecmp(address.c_str(), "https://", 8) != 0) return false;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // No scheme is guessed and nothing is cleaned up: what the file says is
    // what must parse.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
    std::string scheme, host;
    return hasPart(url.get(), CURLUPART_SCHEME, scheme) && strcasecmp(scheme.c_str(), "https") == 0 &&
           hasPart(url.get(), CURLUPART_HOST, host) && !host.empty();
}

} // namespace kap::download
