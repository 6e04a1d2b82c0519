#include "lib/page_table_hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace lorvex {

std::string page_script_hash(std::string_view script) {
  std::string normal;
  normal.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      normal += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      normal += script[i];
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normal.data()), normal.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

}  // namespace lorvex
