#pragma once
// Minisign keys made at test time: the public key in the configured form (the Base64 of its
// two-line text) and signature files over given bytes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "base/base64.h"

namespace wux::test {

// A minisign key pair made now.
struct KeyPair {
  unsigned char pk[32], sk[64], id[8];
  std::string pub_b64;
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
    std::string raw = "Ed" + std::string(reinterpret_cast<char*>(id), 8) + std::string(reinterpret_cast<char*>(pk), 32);
    pub_b64 = base64::encode("untrusted comment: minisign public key 0000000000000000\n" + base64::encode(raw) + "\n");
  }
  // A signature file; `prehash` signs the BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view data, bool prehash, const std::string& trusted = "timestamp:1") const {
    std::string msg(data);
    if (prehash) {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    const std::string s(reinterpret_cast<char*>(sig), 64);
    const std::string head = std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + s;
    const std::string global_msg = s + trusted;
    unsigned char g[64];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature\n" + base64::encode(head) + "\ntrusted comment: " + trusted + "\n" +
           base64::encode(std::string(reinterpret_cast<char*>(g), 64)) + "\n";
  }
};

}  // namespace wux::test
