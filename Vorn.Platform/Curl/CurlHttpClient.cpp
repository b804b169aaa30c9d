#include "Vorn.Platform/Curl/CurlHttpClient.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Curl/CurlCertificateAuthorities.h"
#include "Vorn.Platform/Curl/CurlLibrary.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform::Curl {

namespace {

// Body bytes held per request before its transfer is paused. libcurl hands the body over
// in pieces of at most CURL_MAX_WRITE_SIZE, so this keeps several pieces in hand.
constexpr std::size_t kBodyBufferCapacity = 256 * 1024;
// A paused transfer is resumed once the reader has emptied half of its buffer, so that a
// resumed transfer has room for more than one piece before it pauses again.
constexpr std::size_t kResumeBelow = kBodyBufferCapacity / 2;
// Socket reads per receive call; larger reads cost fewer wake-ups on a fast download.
constexpr long kReceiveBufferSize = 128 * 1024;
// A cancelled token without a deadline is only seen when the wait wakes up; this bounds how
// late that can be.
constexpr long kLongestWaitMilliseconds = 100;
// libcurl gives up connecting after 300 seconds unless told otherwise (zero means that
// default). Time limits belong to the caller's tokens, so make this one unreachable.
constexpr long kConnectTimeoutMilliseconds = std::numeric_limits<std::int32_t>::max();

std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return descriptors;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int descriptor = std::atoi(entry->d_name);
    if (descriptor != own) descriptors.insert(descriptor);
  }
  ::closedir(directory);
  return descriptors;
}

// curl_multi_init opens a socket pair for its wake-up call without close-on-exec, and
// offers no hook to open it ourselves. Mark whatever socket it opened.
CURLM* CreateMultiHandle() {
  const std::set<int> before = OpenDescriptors();
  CURLM* multi = Library().multi_init();
  if (multi == nullptr) throw HttpRequestException("The HTTP client could not be created.");
  for (const int descriptor : OpenDescriptors()) {
    if (before.contains(descriptor)) continue;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string Describe(CURLcode code, const char* errorBuffer) {
  std::string detail = errorBuffer != nullptr && errorBuffer[0] != '\0'
                           ? std::string(errorBuffer)
                           : std::string(Library().easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
  return detail;
}

void Require(CURLcode code, std::string_view what) {
  if (code != CURLE_OK) {
    throw HttpRequestException("The HTTP request could not be set up (" + std::string(what) + ": " +
                               Library().easy_strerror(code) + ").");
  }
}

}  // namespace

struct CurlHttpClient::Engine {
  CURLM* multi = nullptr;
  // The headers every request adds; libcurl reads them but never copies them, and every
  // transfer keeps the engine alive.
  curl_slist* headers = nullptr;
  SteadyClock::duration timeout{};
  std::unique_ptr<CurlCertificateAuthorities> authorities;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (multi != nullptr) Library().multi_cleanup(multi);
    if (headers != nullptr) Library().slist_free_all(headers);
  }

  // The multi handle, made at the first request: a client that never sends one (every run
  // of the launcher makes a client) never loads the HTTP library.
  CURLM* Multi() {
    if (multi == nullptr) {
      multi = CreateMultiHandle();
      // HTTP/1.1 only: one request per connection at a time, never multiplexed.
      Library().multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    }
    return multi;
  }

  curl_slist* Headers() {
    if (headers == nullptr) {
      // Without it a server may pick any encoding. A plain header, not libcurl's encoding
      // option: that one would also decode, and the bytes are taken as the server sent them.
      headers = Library().slist_append(nullptr, "Accept-Encoding: identity");
      if (headers == nullptr) throw HttpRequestException("The HTTP request could not be created.");
    }
    return headers;
  }

  // Moves every transfer of this client along until `ready` holds. `ready` is asked first,
  // so what is already there is never lost to a cancelled token.
  template <class Ready>
  void RunUntil(Ready ready, const CancellationToken& token);

  // Marks the transfers that libcurl has finished.
  void CollectFinished();
};

namespace {

// One request: its easy handle, its headers as they arrive, and its bounded body buffer.
struct Transfer {
  std::shared_ptr<CurlHttpClient::Engine> engine;
  CURL* easy = nullptr;
  bool attached = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::optional<SteadyClock::time_point> headerDeadline;

  bool finished = false;
  CURLcode result = CURLE_OK;

  bool headersComplete = false;
  int statusCode = 0;
  std::optional<std::string> contentLength;
  std::optional<std::string> contentRange;
  // One value per Content-Encoding header; the rule for them counts the headers.
  std::vector<std::string> contentEncodings;
  // Whether the last header line was a Content-Encoding one, which a folded line continues.
  bool inContentEncoding = false;

  std::vector<std::uint8_t> body = std::vector<std::uint8_t>(kBodyBufferCapacity);
  std::size_t bodyBegin = 0;
  std::size_t bodyEnd = 0;
  bool paused = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached) Library().multi_remove_handle(engine->multi, easy);
    if (easy != nullptr) Library().easy_cleanup(easy);
  }

  std::size_t Held() const { return bodyEnd - bodyBegin; }

  void Detach() {
    if (!attached) return;
    attached = false;
    Library().multi_remove_handle(engine->multi, easy);
  }

  void Resume() {
    if (!paused || Held() > kResumeBelow || finished) return;
    paused = false;
    // May call the write callback at once with what libcurl held back, which may pause again.
    const CURLcode code = Library().easy_pause(easy, CURLPAUSE_CONT);
    if (code != CURLE_OK && !finished) {
      finished = true;
      result = code;
      Detach();
    }
  }
};

void AppendHeaderValue(std::optional<std::string>& target, std::string_view value) {
  if (target) {
    target->append(", ");
    target->append(value);
  } else {
    target = std::string(value);
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  // Trailers of a chunked body come through here too; the headers were final before them.
  if (transfer.headersComplete) return total;
  const bool folded = total > 0 && (data[0] == ' ' || data[0] == '\t');
  // Only a bare line end ends the headers: a line of blanks is a folded continuation, and
  // taken for the end it would hide every header after it.
  const bool end = total <= 2 && (total == 0 || data[0] == '\r' || data[0] == '\n');
  const std::string_view line = TrimBlanks(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): forget what came before.
    transfer.contentLength.reset();
    transfer.contentRange.reset();
    transfer.contentEncodings.clear();
    transfer.inContentEncoding = false;
    return total;
  }
  if (end) {
    long code = 0;
    Library().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {
      transfer.statusCode = static_cast<int>(code);
      transfer.headersComplete = true;
      // Ends the transfer before any of its body is taken; the wait for the headers then
      // reports why.
      if (IsSuccessStatusCode(transfer.statusCode) &&
          !IsIdentityEncoding(transfer.contentEncodings)) {
        return 0;
      }
    }
    return total;
  }
  if (folded) {
    // An old-style continuation of the previous header's value.
    if (transfer.inContentEncoding) {
      transfer.contentEncodings.back().append(" ").append(line);
    }
    return total;
  }
  transfer.inContentEncoding = false;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (Text::EqualsIgnoreCase(name, "Content-Length")) {
    AppendHeaderValue(transfer.contentLength, value);
  } else if (Text::EqualsIgnoreCase(name, "Content-Range")) {
    AppendHeaderValue(transfer.contentRange, value);
  } else if (Text::EqualsIgnoreCase(name, "Content-Encoding")) {
    transfer.contentEncodings.emplace_back(value);
    transfer.inContentEncoding = true;
  }
  return total;
}

// Takes a whole piece or pauses the transfer: a short count would make libcurl abort it.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  auto& body = transfer.body;
  if (body.size() - transfer.Held() < total) {
    if (transfer.Held() != 0) {
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A piece larger than the whole buffer must still be taken, or the transfer would wait
    // for a reader who cannot make room.
    body.resize(total);
  }
  if (body.size() - transfer.bodyEnd < total) {
    std::memmove(body.data(), body.data() + transfer.bodyBegin, transfer.Held());
    transfer.bodyEnd -= transfer.bodyBegin;
    transfer.bodyBegin = 0;
  }
  std::memcpy(body.data() + transfer.bodyEnd, data, total);
  transfer.bodyEnd += total;
  return total;
}

long WaitMilliseconds(const CancellationToken& token) {
  long wait = kLongestWaitMilliseconds;
  if (const auto remaining = token.Remaining()) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
    wait = static_cast<long>(std::min<std::int64_t>(wait, milliseconds));
  }
  return wait;
}

class CurlHttpResponse final : public IHttpResponse {
 public:
  explicit CurlHttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  int StatusCode() const override { return transfer_->statusCode; }
  const std::optional<std::string>& ContentLength() const override {
    return transfer_->contentLength;
  }
  const std::optional<std::string>& ContentRange() const override {
    return transfer_->contentRange;
  }

  std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token) override {
    Transfer& transfer = *transfer_;
    if (buffer.empty()) return 0;
    transfer.Resume();
    transfer.engine->RunUntil([&] { return transfer.Held() > 0 || transfer.finished; }, token);
    if (transfer.Held() > 0) {
      const std::size_t count = std::min(buffer.size(), transfer.Held());
      std::memcpy(buffer.data(), transfer.body.data() + transfer.bodyBegin, count);
      transfer.bodyBegin += count;
      if (transfer.bodyBegin == transfer.bodyEnd) transfer.bodyBegin = transfer.bodyEnd = 0;
      transfer.Resume();
      return count;
    }
    if (transfer.result != CURLE_OK) {
      throw IOException("The HTTP response body was interrupted (" +
                        Describe(transfer.result, transfer.errorBuffer) + ").");
    }
    return 0;
  }

 private:
  std::unique_ptr<Transfer> transfer_;
};

class CurlHttpPendingResponse final : public IHttpPendingResponse {
 public:
  explicit CurlHttpPendingResponse(std::unique_ptr<Transfer> transfer)
      : transfer_(std::move(transfer)) {}

  std::unique_ptr<IHttpResponse> GetResponse(const CancellationToken& token) override {
    if (!transfer_) throw InvalidOperationException("The HTTP response was already taken.");
    Transfer& transfer = *transfer_;
    const CancellationToken bounded =
        transfer.headerDeadline ? token.WithDeadline(*transfer.headerDeadline) : token;
    transfer.engine->RunUntil([&] { return transfer.headersComplete || transfer.finished; },
                              bounded);
    if (!transfer.headersComplete) {
      const CURLcode code = transfer.result != CURLE_OK ? transfer.result : CURLE_GOT_NOTHING;
      throw HttpRequestException("The HTTP request failed (" +
                                 Describe(code, transfer.errorBuffer) + ").");
    }
    if (IsSuccessStatusCode(transfer.statusCode)) EnsureIdentityEncoding(transfer.contentEncodings);
    return std::make_unique<CurlHttpResponse>(std::move(transfer_));
  }

 private:
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

template <class Ready>
void CurlHttpClient::Engine::RunUntil(Ready ready, const CancellationToken& token) {
  for (;;) {
    if (ready()) return;
    token.ThrowIfCancellationRequested();
    int running = 0;
    const CURLMcode performed = Library().multi_perform(multi, &running);
    if (performed != CURLM_OK) {
      throw IOException(std::string("The HTTP transfers failed (") +
                        Library().multi_strerror(performed) + ").");
    }
    CollectFinished();
    if (ready()) return;
    token.ThrowIfCancellationRequested();
    const CURLMcode polled =
        Library().multi_poll(multi, nullptr, 0, WaitMilliseconds(token), nullptr);
    if (polled != CURLM_OK) {
      throw IOException(std::string("The HTTP transfers failed (") +
                        Library().multi_strerror(polled) + ").");
    }
  }
}

void CurlHttpClient::Engine::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = Library().multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    Library().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    if (transfer == nullptr) continue;
    transfer->finished = true;
    transfer->result = message->data.result;
    // Hands the connection back to the pool at once.
    transfer->Detach();
  }
}

CurlHttpClient::CurlHttpClient(const HttpClientSettings& settings)
    : engine_(std::make_shared<Engine>()) {
  if (settings.Timeout <= SteadyClock::duration::zero()) {
    throw ArgumentOutOfRangeException("The HTTP client time-out must be positive.", "Timeout");
  }
  engine_->timeout = settings.Timeout;
  if (!settings.ExtraCertificateAuthorities.empty()) {
    engine_->authorities =
        std::make_unique<CurlCertificateAuthorities>(settings.ExtraCertificateAuthorities);
  }
}

CurlHttpClient::~CurlHttpClient() = default;

SteadyClock::duration CurlHttpClient::Timeout() const { return engine_->timeout; }

std::unique_ptr<IHttpPendingResponse> CurlHttpClient::Start(const HttpRequest& request) {
  // The time-out counts from here, so name lookup, connecting and TLS are inside it.
  const auto now = SteadyClock::now();
  const CurlLibrary& curl = Library();
  CURLM* const multi = engine_->Multi();
  auto transfer = std::make_unique<Transfer>();
  transfer->engine = engine_;
  if (engine_->timeout < SteadyClock::time_point::max() - now) {
    transfer->headerDeadline = now + engine_->timeout;
  }
  CURL* easy = curl.easy_init();
  if (easy == nullptr) throw HttpRequestException("The HTTP request could not be created.");
  transfer->easy = easy;

  Require(curl.easy_setopt(easy, CURLOPT_URL, request.Url.c_str()), "address");
  Require(curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  Require(curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "protocols");
  // A redirect is answered to the caller as it is; the update server's paths are fixed.
  Require(curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
  // Debian's libcurl would prefer HTTP/2 over TLS.
  Require(curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
          "version");
  // The bytes are hashed as the server sent them: never decoded (CURLOPT_ACCEPT_ENCODING
  // stays unset for the same reason).
  Require(curl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L), "decoding");
  Require(curl.easy_setopt(easy, CURLOPT_HTTPHEADER, engine_->Headers()), "headers");
  Require(curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L), "method");
  Require(curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "signals");
  Require(curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L), "proxy headers");
  Require(curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMilliseconds),
          "connect time-out");
  Require(curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize), "buffer");
  Require(curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), "peer verification");
  Require(curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), "host verification");
  Require(curl.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket), "sockets");
  Require(curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer), "errors");
  Require(curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader), "headers");
  Require(curl.easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()), "headers");
  Require(curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody), "body");
  Require(curl.easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()), "body");
  Require(curl.easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()), "request");
  if (request.RangeFrom) {
    if (*request.RangeFrom < 0) {
      throw ArgumentOutOfRangeException("The range start must not be negative.", "RangeFrom");
    }
    // An open range, never the resume option: that one fails a 200 answer.
    const std::string range = std::to_string(*request.RangeFrom) + "-";
    Require(curl.easy_setopt(easy, CURLOPT_RANGE, range.c_str()), "range");
  }
  if (engine_->authorities) Require(engine_->authorities->ApplyTo(easy), "authorities");

  if (curl.multi_add_handle(multi, easy) != CURLM_OK) {
    throw HttpRequestException("The HTTP request could not be started.");
  }
  transfer->attached = true;
  return std::make_unique<CurlHttpPendingResponse>(std::move(transfer));
}

std::unique_ptr<IHttpResponse> CurlHttpClient::Send(const HttpRequest& request,
                                                    const CancellationToken& token) {
  return Start(request)->GetResponse(token);
}

}  // namespace Vorn::Platform::Curl

namespace Vorn::Platform {

std::unique_ptr<IHttpClient> CreateHttpClient(const HttpClientSettings& settings) {
  return std::make_unique<Curl::CurlHttpClient>(settings);
}

}  // namespace Vorn::Platform
