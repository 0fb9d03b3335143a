/*
 * Talks to the seal server's HTTP API through libcurl and turns its JSON answers into typed
 * results. The endpoint methods build a body or path, pass it to Call, and decode what comes back.
 * Call makes one blocking request with its own curl handle, bounded by the caller's Context, and
 * reports every status of 400 or more as an error, so decoders behind it see only lower ones.
 * Failures carry a code: "offline" when no answer arrived, "server" when an answer makes no sense,
 * "local" when the request could not be built, or the code the server sent.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/version.h"
#include "wire/json_slice.h"

namespace verimo::api {

using namespace wire;
using base::JsonReader;
using base::JsonTypeName;
using base::ParseJson;
namespace {

// curl_global_init must not race with other curl use, so call_once runs it a single time however
// many threads create clients.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hashes come from files and user input; escaping keeps them one path
// segment whatever they hold.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that values from 0x80 up index kHex correctly. For example
  // '/' is 0x2F: 0x2F >> 4 is 2 and 0x2F & 15 is 15, which gives "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Loopback is never sent through a proxy; the environment's exceptions stay.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// State that curl's callbacks share with Call during one request. A callback can only tell curl to
// stop; the flags record why, and Call reads them afterwards to choose the error.
struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  bool truncated = false;
  bool canceled = false;
  bool expired = false;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past kMaxAnswer, so this subtraction cannot wrap. An answer of exactly
  // kMaxAnswer bytes still fits and is not marked as truncated.
  size_t room = Client::kMaxAnswer - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // ends the transfer; what was read is used
  }
  t->body.append(data, len);
  return len;
}

// A result other than 0 makes curl abort the transfer. curl also calls this while no data moves,
// about once a second, so a silent server does not keep a canceled request alive until its
// timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Canceled()) {
    t->canceled = true;
    return 1;
  }
  if (t->ctx->Expired()) {
    t->expired = true;
    return 1;
  }
  return 0;
}

std::string MethodWord(std::string_view method) {
  // "Get", "Post": how transport failures name the request.
  std::string w(method);
  // Starts at the second letter, so "POST" becomes "Post"; an empty word is left as it is.
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// Status 0 marks that there was no HTTP answer at all, which tells these failures apart from
// errors the server reported.
base::Error Offline(std::string_view method, const std::string& url, std::string_view why) {
  return MakeError("offline", MethodWord(method) + " " + base::QuoteText(url) + ": " + std::string(why), 0);
}

// For an answer that arrived but could not be decoded. It keeps the HTTP status, so a success
// status can appear next to the code "server".
base::Error InvalidResponse(const base::Error& decode, int status) {
  return MakeError("server", "invalid response: " + decode.message, status);
}

// T cannot be deduced from the arguments, so each caller names the type its own Result holds.
template <class T>
base::Result<T> Invalid(const base::Error& decode, int status) {
  return base::Fail(InvalidResponse(decode, status));
}

// The error of an answer with status 400 or more.
base::Error AnswerError(const std::string& body, int status) {
  // The server's own code is used only when the body is an object whose fields read without error
  // and whose "error" is not empty. Otherwise, as with an HTML page from a proxy answering 502,
  // the result is code "server" with the message "HTTP 502".
  auto j = ParseJson(body);
  if (j && j->is_object()) {
    std::string code, message;
    JsonReader r(*j, "Error");
    r.Str("error", code);
    r.Str("message", message);
    if (r.status() && !code.empty()) return MakeError(code, message, status);
  }
  return MakeError("server", base::Sprintf("HTTP %d", status), status);
}

}  // namespace

// The deadline is fixed here on the steady clock, so later changes of the wall clock do not move
// it, and several calls with one Context share the same time budget. `cancel` is kept as a plain
// pointer and must outlive the Context.
Context Context::WithTimeout(std::chrono::milliseconds d, const std::atomic<bool>* cancel, std::stop_token stop) {
  Context c;
  c.deadline = std::chrono::steady_clock::now() + d;
  c.cancel = cancel;
  c.stop = std::move(stop);
  return c;
}

Client::Client(std::string base, std::string version, std::shared_ptr<base::Clock> clock)
    : base_(std::move(base)), version_(std::move(version)), clock_(std::move(clock)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  if (version_.empty()) version_ = std::string(kVersion);
  if (!clock_) clock_ = base::RealClock();
  GlobalInit();
}

// Sends one request and returns status and body for any status below 400. `body` may be null;
// otherwise it must stay unchanged until the call returns, since curl reads it in place.
base::Result<Client::Answer> Client::Call(const Context& ctx, std::string_view method, std::string_view path,
                                          const std::string* body) const {
  const std::string url = base_ + "/api" + std::string(path);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail(MakeError("local", "out of memory", 0));
  // Parsing the address first reports a malformed one as a "local" error. The flag lets unknown
  // schemes through this step; the protocol list set below then refuses everything but http and
  // https.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return base::Fail(MakeError("local", "parse " + base::QuoteText(url) + ": " + curl_url_strerror(rc), 0));

  // A Context that is already canceled or past its deadline fails here, before anything is sent.
  if (ctx.Canceled()) return base::Fail(Offline(method, url, "context canceled"));
  auto now = std::chrono::steady_clock::now();
  if (now >= ctx.deadline) return base::Fail(Offline(method, url, "context deadline exceeded"));
  auto limit = kRequestTimeout;
  bool caller_limits = false;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    // The cast rounds down, and curl takes a timeout of 0 as no limit at all. With 0.4 ms left the
    // cast gives 0 and the added millisecond makes it 1, so the request stays bounded.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - now) +
                std::chrono::milliseconds(1);
    if (left < limit) {
      limit = left;
      // Remembers whose limit is in force, so that a timeout is later reported as the caller's
      // deadline or as the client's own kRequestTimeout.
      caller_limits = true;
    }
  }

  // Declared after `u`, so it is destroyed before it: curl uses the parsed address in place and
  // must not outlive it.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail(MakeError("local", "cannot create a request", 0));
  CURL* c = h.get();

  curl_slist* headers = nullptr;
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  // An empty value removes the "Expect: 100-continue" header that curl may add to larger bodies,
  // and with it the wait for the server's interim answer.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  const std::string agent = std::string(kUserAgentName) + "/" + version_;
  const std::string noproxy = NoProxyList();
  // Zeroed so that an empty text afterwards means curl wrote no detail; the general text for the
  // result code is used then.
  char errbuf[CURL_ERROR_SIZE] = {0};

  Transfer t;
  t.ctx = &ctx;
  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noproxy.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl leaves progress calls off by default. Without this line OnProgress would never run and a
  // cancellation would go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // A team's seal server may have a certificate from its own private
  // authority: VERIMO_CA_FILE names a PEM file of the authorities to trust
  // instead of the system's. Verification itself is never switched off.
  if (const char* ca = std::getenv("VERIMO_CA_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // Clears the default certificate directory as well; otherwise its authorities could still be
    // trusted next to those in the file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this data. The size is passed separately so that the length does not
    // depend on a terminating zero, and a null body is sent as an empty one.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  } else if (method != "GET") {
    // Other methods change only the request word; a body is still handed over as for POST. curl
    // copies the word, so `m` may end with this block.
    std::string m(method);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // A write error that OnWrite caused by reaching kMaxAnswer is not a failure here: the shortened
  // body goes on to the status check and the decoders.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    if (t.canceled) return base::Fail(Offline(method, url, "context canceled"));
    // Either OnProgress or curl's own timer may notice the caller's deadline first; both lead to
    // the same message.
    if (t.expired || (rc == CURLE_OPERATION_TIMEDOUT && caller_limits))
      return base::Fail(Offline(method, url, "context deadline exceeded"));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return base::Fail(Offline(method, url, "Client.Timeout exceeded while awaiting response"));
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Fail(Offline(method, url, why));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  Answer a{static_cast<int>(status), std::move(t.body)};
  if (a.status >= 400) return base::Fail(AnswerError(a.body, a.status));
  return a;
}

// ---------------------------------------------------------------------------

base::Result<std::vector<BatchResult>> Client::SubmitBatch(const Context& ctx, const std::vector<SubmitItem>& items,
                                                           const core::JWK& publicKey) const {
  if (items.empty() || items.size() > kMaxBatch) return base::Fail("batch must contain 1–500 items");
  base::JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& it : items) it.WriteJson(w);
  w.EndArray().Key("publicKey");
  publicKey.WriteJson(w);
  w.Field("platform", kPlatform).EndObject();

  auto a = Call(ctx, "POST", "/submit/batch", &w.str());
  if (!a) return base::Fail(a.error());
  std::vector<std::string> hashes;
  hashes.reserve(items.size());
  // The answer holds no names to match by, only positions, so the hashes are passed on in the
  // order the items were sent.
  for (const auto& it : items) hashes.push_back(it.Hash);
  return DecodeBatchAnswer(a->body, a->status, hashes);
}

// Pairs entry i of "results" with hashes[i]. A refused or unreadable entry sets only its own Err
// and the others are kept; a wrong count fails the whole answer, because no pairing could be
// relied on.
base::Result<std::vector<BatchResult>> DecodeBatchAnswer(std::string_view body, int status,
                                                         const std::vector<std::string>& hashes) {
  auto j = ParseJson(body);
  if (!j) return Invalid<std::vector<BatchResult>>(j.error(), status);
  if (!j->is_object())
    return Invalid<std::vector<BatchResult>>(
        base::Err(base::Sprintf("json: cannot unmarshal %s into value of type batchAnswer",
                                std::string(JsonTypeName(*j)).c_str())),
        status);
  const nlohmann::json* results = nullptr;
  if (auto it = j->find("results"); it != j->end() && !it->is_null()) {
    if (!it->is_array())
      return Invalid<std::vector<BatchResult>>(
          base::Err(base::Sprintf("json: cannot unmarshal %s into field batchAnswer.results of type array",
                                  std::string(JsonTypeName(*it)).c_str())),
          status);
    results = &*it;
  }
  // A missing or null "results" counts as zero entries, which fits only when no hashes were given.
  size_t count = results ? results->size() : 0;
  if (count != hashes.size()) return base::Fail(MakeError("server", "result count mismatch", 0));
  auto raw = MemberBytes(body, "results");
  std::optional<std::vector<std::string_view>> raws;
  if (raw) raws = ElementBytes(*raw);
  // The entries' raw text is cut out separately from the parsed tree, so both must have the same
  // count before one index is used for the two.
  if (!raws || raws->size() != count) return base::Fail(MakeError("server", "result count mismatch", 0));

  std::vector<BatchResult> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const nlohmann::json& e = (*results)[i];
    BatchResult r;
    r.Hash = hashes[i];
    std::string code, message;
    JsonReader fr(e, "batchEntry");
    fr.Str("error", code);
    fr.Str("message", message);
    if (!fr.status()) {
      r.Err = MakeError("server", fr.status().error().message, 0);
    } else if (!code.empty()) {
      // The answer as a whole succeeded, so the entry's refusal gets status 400 of its own; an
      // entry that cannot be decoded gets 0.
      r.Err = MakeError(code, message, 400);
    } else {
      // The answer is parsed already; each element's bytes are kept as sent.
      auto b = DecodeBundle(e, (*raws)[i]);
      if (b) r.Bundle = std::move(*b);
      else r.Err = MakeError("server", b.error().message, 0);
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::optional<Bundle>> Client::Proof(const Context& ctx, std::string_view hash) const {
  auto a = Call(ctx, "GET", "/proof/" + PathEscape(hash), nullptr);
  if (!a) {
    // An unknown hash is a successful, empty result. The test is on the server's code, not on the
    // status: a 404 without a readable JSON error has the code "server" and remains an error.
    if (a.error().code == "not_found") return std::optional<Bundle>();
    return base::Fail(a.error());
  }
  auto b = ParseBundle(a->body);
  if (!b) return Invalid<std::optional<Bundle>>(b.error(), a->status);
  return std::optional<Bundle>(std::move(*b));
}

base::Result<VerifyAnswer> Client::Verify(const Context& ctx, std::string_view hash, std::string_view chunkRoot,
                                          std::string_view vfp) const {
  base::JsonWriter w;
  w.BeginObject().Field("hash", hash).OmitEmpty("chunkRoot", chunkRoot).OmitEmpty("vfp", vfp).EndObject();
  auto a = Call(ctx, "POST", "/verify", &w.str());
  if (!a) return base::Fail(a.error());

  VerifyAnswer out;
  // An answer cut short or not an object says nothing: an error, never "no
  // match".
  auto j = ParseJson(a->body);
  if (!j) return Invalid<VerifyAnswer>(j.error(), a->status);
  if (!j->is_object())
    return Invalid<VerifyAnswer>(base::Err("json: cannot unmarshal " + std::string(JsonTypeName(*j)) +
                                           " into value of type verifyAnswer"),
                                 a->status);
  if (auto it = j->find("similar"); it != j->end() && it->is_array()) {
    for (const auto& e : *it) {
      auto s = SimilarFromJson(e);
      // Entries that are not objects or do not decode are skipped without failing the answer, as
      // is a "similar" that is not an array.
      if (s && e.is_object()) out.Similar.push_back(std::move(*s));
    }
  }
  // Gives nothing for a missing, null or undecodable member alike, which is why "exact" is checked
  // separately before this is used for it.
  auto member = [&](std::string_view key) -> std::optional<Bundle> {
    auto raw = MemberBytes(a->body, key);
    if (!raw || *raw == "null") return std::nullopt;
    auto b = ParseBundle(*raw);
    if (!b) return std::nullopt;
    return std::move(*b);
  };
  // An exact match that does not decode is a broken answer, not a miss.
  if (auto raw = MemberBytes(a->body, "exact"); raw && *raw != "null") {
    auto b = ParseBundle(*raw);
    if (!b) return Invalid<VerifyAnswer>(b.error(), a->status);
  }
  out.Exact = member("exact");
  // Unlike "exact", a "sameChunks" that does not decode is treated as absent.
  out.SameChunks = member("sameChunks");
  return out;
}

// Asks in groups of at most kVerifyGroup; if that were 100, 250 hashes would go out as 100, 100
// and 50. An error in any group discards the results of earlier ones, and an empty list sends
// nothing. Hashes the server leaves out are absent from the map.
base::Result<std::map<std::string, Lite>> Client::VerifyBatch(const Context& ctx,
                                                              const std::vector<std::string>& hashes) const {
  std::map<std::string, Lite> out;
  for (size_t start = 0; start < hashes.size(); start += kVerifyGroup) {
    size_t end = std::min(hashes.size(), start + kVerifyGroup);
    base::JsonWriter w;
    w.BeginObject().Key("hashes").BeginArray();
    for (size_t i = start; i < end; ++i) w.String(hashes[i]);
    w.EndArray().EndObject();
    auto a = Call(ctx, "POST", "/verify/batch", &w.str());
    if (!a) return base::Fail(a.error());
    auto j = ParseJson(a->body);
    if (!j) return Invalid<std::map<std::string, Lite>>(j.error(), a->status);
    JsonReader r(*j, "verifyBatchAnswer");
    if (!r.status()) return Invalid<std::map<std::string, Lite>>(r.status().error(), a->status);
    const nlohmann::json* results = r.Get("results");
    if (!results) continue;
    if (!results->is_object())
      return Invalid<std::map<std::string, Lite>>(
          base::Err(base::Sprintf("json: cannot unmarshal %s into field verifyBatchAnswer.results of type map",
                                  std::string(JsonTypeName(*results)).c_str())),
          a->status);
    // Answers for hashes that were not asked, or more answers than
    // questions, mean the answer belongs to another question.
    if (results->size() > end - start)
      return base::Fail(MakeError("server", "result count mismatch", 0));
    for (auto it = results->begin(); it != results->end(); ++it) {
      // The search covers only this group's range, so a hash that belongs to another group is
      // refused too.
      if (std::find(hashes.begin() + static_cast<std::ptrdiff_t>(start), hashes.begin() + static_cast<std::ptrdiff_t>(end),
                    it.key()) == hashes.begin() + static_cast<std::ptrdiff_t>(end))
        return base::Fail(MakeError("server", "result count mismatch", 0));
      auto l = LiteFromJson(it.value());
      if (!l) return Invalid<std::map<std::string, Lite>>(l.error(), a->status);
      // A hash asked again in a later group takes the later answer.
      out.insert_or_assign(it.key(), std::move(*l));
    }
  }
  return out;
}

namespace {

base::Result<Identity> DecodeIdentity(const Client::Answer& a) {
  auto j = ParseJson(a.body);
  if (!j) return Invalid<Identity>(j.error(), a.status);
  auto id = IdentityFromJson(*j);
  if (!id) return Invalid<Identity>(id.error(), a.status);
  return id;
}

}  // namespace

base::Result<Identity> Client::SetIdentity(const Context& ctx, const core::Key& key, std::string_view name,
                                           std::string_view domain) const {
  // Read once, because the same value must be both signed and sent, like name and domain; a second
  // reading could differ and the signature would no longer match the body.
  int64_t ts = clock_->NowMs();
  auto sig = key.Sign(IdentityMessage(name, domain, ts));
  if (!sig) return base::Fail(sig.error());
  base::JsonWriter w;
  w.BeginObject().Key("publicKey");
  key.JWK().WriteJson(w);
  w.Field("name", name)
      .Field("domain", domain)
      .Field("ts", ts)
      .Field("signature", *sig)
      .Field("platform", kPlatform)
      .EndObject();
  auto a = Call(ctx, "POST", "/identity", &w.str());
  if (!a) return base::Fail(a.error());
  return DecodeIdentity(*a);
}

base::Result<Identity> Client::VerifyDomain(const Context& ctx, std::string_view deviceId) const {
  base::JsonWriter w;
  w.BeginObject().Field("deviceId", deviceId).EndObject();
  auto a = Call(ctx, "POST", "/identity/verify", &w.str());
  if (!a) return base::Fail(a.error());
  return DecodeIdentity(*a);
}

// The body is not looked at: success means only that the server answered with a status below 400.
base::Status Client::Stats(const Context& ctx) const {
  auto a = Call(ctx, "GET", "/stats", nullptr);
  if (!a) return base::Fail(a.error());
  return {};
}

base::Result<std::vector<Lite>> Client::Versions(const Context& ctx, std::string_view hash) const {
  auto a = Call(ctx, "GET", "/versions/" + PathEscape(hash), nullptr);
  if (!a) return base::Fail(a.error());
  auto j = ParseJson(a->body);
  if (!j) return Invalid<std::vector<Lite>>(j.error(), a->status);
  JsonReader r(*j, "versionsAnswer");
  if (!r.status()) return Invalid<std::vector<Lite>>(r.status().error(), a->status);
  std::vector<Lite> chain;
  const nlohmann::json* list = r.Get("chain");
  // No chain in the answer is an empty list, not an error.
  if (!list) return chain;
  if (!list->is_array())
    return Invalid<std::vector<Lite>>(
        base::Err(base::Sprintf("json: cannot unmarshal %s into field versionsAnswer.chain of type array",
                                std::string(JsonTypeName(*list)).c_str())),
        a->status);
  for (const auto& e : *list) {
    auto l = LiteFromJson(e);
    // One entry that does not decode fails the whole call, so the caller never gets a chain with a
    // gap in it.
    if (!l) return Invalid<std::vector<Lite>>(l.error(), a->status);
    chain.push_back(std::move(*l));
  }
  return chain;
}

}  // namespace verimo::api
