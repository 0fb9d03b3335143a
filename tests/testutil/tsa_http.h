// A time-stamp authority on loopback for tests: `openssl ts -reply` (through
// TsaFixture) behind a small HTTP listener, answering POSTs of
// application/timestamp-query. It can be told to answer badly in each way a
// real authority might, to go down (every request closed unanswered), and
// to hold a request until the test lets it go, and it records what it was
// asked.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ts.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/strings.h"
#include "testutil/tsa_fixture.h"

namespace verimo::testutil {

class TsaHttp {
 public:
  enum class Answer {
    Good,           // openssl ts -reply
    NotDer,         // text
    TooLarge,       // 70,000 bytes
    OtherImprint,   // a reply for another digest, the request's nonce
    OtherNonce,     // a reply for the digest, another nonce
    UntrustedCA,    // signed by a certificate of a root nobody trusts
    Expired,        // signed by a certificate that expired years ago
    EkuNotCritical, // signed by a certificate whose timeStamping usage is not critical
    Early,          // dated six minutes ago
    Late,           // dated six minutes ahead
    Down,           // HTTP 503
  };

  explicit TsaHttp(const TsaFixture& f) : f_(f) {
    http_.Post("/", [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TsaHttp() {
    Release();
    http_.stop();
    thread_.join();
  }

  std::string URL() const { return base::Sprintf("http://127.0.0.1:%d/", port_); }
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  // The next requests get these answers, one each, before Set's again.
  void SetNext(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    next_.insert(next_.end(), answers.begin(), answers.end());
  }
  // Requests received, and the imprints (hex) they asked for.
  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(imprints_.size());
  }
  std::vector<std::string> Imprints() {
    std::lock_guard lock(mu_);
    return imprints_;
  }

  // The next request is answered (its reply made) but not sent until
  // Release; WaitHeld gives the asker's port once it is held.
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  int WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return held_port_ != 0; });
    return held_port_;
  }
  std::string HeldImprint() {
    std::lock_guard lock(mu_);
    return held_imprint_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // A DER TimeStampResp "granted" around a token.
  static std::string GrantedReply(const std::string& token) {
    std::string body = std::string("\x30\x03\x02\x01\x00", 5) + token;
    return std::string(1, '\x30') + DerLength(body.size()) + body;
  }

 private:
  static std::string DerLength(size_t n) {
    if (n < 128) return std::string(1, static_cast<char>(n));
    std::string b;
    for (; n; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xff));
    return std::string(1, static_cast<char>(0x80 | b.size())) + b;
  }

  struct Query {
    core::Digest imprint{};
    std::string nonce;  // raw bytes
  };
  static Query Parse(const std::string& der) {
    Query out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                        TS_REQ_free);
    if (!req) return out;
    ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
    if (msg && ASN1_STRING_length(msg) == 32) std::copy_n(ASN1_STRING_get0_data(msg), 32, out.imprint.begin());
    if (const ASN1_INTEGER* n = TS_REQ_get_nonce(req.get())) {
      std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(n, nullptr), BN_free);
      out.nonce.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
      BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.nonce.data()));
    }
    return out;
  }

  std::string Make(Answer a, const std::string& query) {
    using S = TsaFixture::Signer;
    const Query q = Parse(query);
    const int64_t now = std::time(nullptr);
    switch (a) {
      case Answer::Good: return f_.Reply(query);
      case Answer::NotDer: return "this is no time-stamp reply";
      case Answer::TooLarge: return GrantedReply(std::string(70000, '\x01'));
      case Answer::OtherImprint: {
        core::Digest other = q.imprint;
        other[0] ^= 1;
        return GrantedReply(f_.TokenAt(other, S::Good, now, q.nonce));
      }
      case Answer::OtherNonce: {
        std::string nonce = q.nonce;
        nonce.back() ^= 1;
        return GrantedReply(f_.TokenAt(q.imprint, S::Good, now, nonce));
      }
      case Answer::UntrustedCA: return f_.Reply(query, S::UntrustedCA);
      case Answer::Expired: return GrantedReply(f_.TokenAt(q.imprint, S::Expired, now, q.nonce));
      case Answer::EkuNotCritical: return GrantedReply(f_.TokenAt(q.imprint, S::EkuNotCritical, now, q.nonce));
      case Answer::Early: return GrantedReply(f_.TokenAt(q.imprint, S::Good, now - 360, q.nonce));
      case Answer::Late: return GrantedReply(f_.TokenAt(q.imprint, S::Good, now + 360, q.nonce));
      case Answer::Down: return "";
    }
    return "";
  }

  void Serve(const httplib::Request& q, httplib::Response& r) {
    Answer a;
    bool hold;
    {
      std::lock_guard lock(mu_);
      a = answer_;
      if (!next_.empty()) {
        a = next_.front();
        next_.pop_front();
      }
      if (a != Answer::Down) imprints_.push_back(base::HexEncode(Parse(q.body).imprint.data(), 32));
      hold = hold_ && a != Answer::Down;
      if (hold) hold_ = false;
    }
    if (a == Answer::Down) {
      r.status = 503;
      return;
    }
    std::string reply = Make(a, q.body);
    if (hold) {
      std::unique_lock lock(mu_);
      held_port_ = q.remote_port;
      held_imprint_ = imprints_.back();
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    r.set_content(reply, "application/timestamp-reply");
  }

  const TsaFixture& f_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_ = Answer::Good;
  std::deque<Answer> next_;
  std::vector<std::string> imprints_;
  bool hold_ = false, released_ = false;
  int held_port_ = 0;
  std::string held_imprint_;
};

}  // namespace verimo::testutil
