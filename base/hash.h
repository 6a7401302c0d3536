#pragma once

// Message digests as lower-case hexadecimal text, over OpenSSL's EVP interface: the form in
// which digest authentication (RFC 7616) computes and compares its values.

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace base {

// The lower-case hexadecimal text of the hash md (EVP_md5(), EVP_sha256(), ...) of data.
std::string HexHash(const EVP_MD* md, std::string_view data);

}  // namespace base
