/*
 * Sends HTTP POST requests through libcurl, which is opened with dlopen and bound by name rather
 * than linked. LoadCurl fills a Curl table with the needed functions once per process and keeps
 * the result, success or failure. Post takes that table, makes a new easy handle for each call,
 * sets its options, runs the transfer synchronously and collects the answer body through WriteBody
 * into a Received, which caps its size. Handles, header lists and error buffers all belong to one
 * call, so concurrent calls share only the loaded table.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/text.h"

namespace http {
namespace {

// libcurl and the TLS, Kerberos and LDAP libraries behind it are loaded on
// the first request, not at start: most hosts send no reports, and a daemon
// that never sends one keeps those libraries' pages (about 4 MB) out of its
// memory.
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

// The versioned name is opened, so the host needs only the runtime library.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  // dlsym gives null for a missing name; the caller then reads the reason with dlerror.
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// Loads and sets up libcurl once per process, before the first handle:
// curl's own set-up is not safe against a handle made at the same time in
// another task. The library stays loaded for the process's life.
const common::Result<Curl>& LoadCurl() {
  // The initialiser runs once even when several tasks call it first together, and a failure is
  // kept as well: a host without libcurl fails every Post the same way without a retry.
  static const common::Result<Curl> loaded = []() -> common::Result<Curl> {
    void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return common::Fail(common::Errorf("cannot load {}: {}", kCurlLibrary, ::dlerror()));
    Curl curl;
    // The binds short-circuit, so dlerror below describes the first name that was missing.
    if (!Bind(library, "curl_global_init", curl.globalInit) || !Bind(library, "curl_easy_init", curl.easyInit) ||
        !Bind(library, "curl_easy_setopt", curl.easySetopt) || !Bind(library, "curl_easy_perform", curl.easyPerform) ||
        !Bind(library, "curl_easy_getinfo", curl.easyGetinfo) || !Bind(library, "curl_easy_cleanup", curl.easyCleanup) ||
        !Bind(library, "curl_easy_strerror", curl.easyStrerror) || !Bind(library, "curl_slist_append", curl.slistAppend) ||
        !Bind(library, "curl_slist_free_all", curl.slistFreeAll)) {
      return common::Fail(common::Errorf("{} lacks a function: {}", kCurlLibrary, ::dlerror()));
    }
    // Done inside the one-time initialiser, so the global set-up always runs before any handle is
    // made.
    if (const CURLcode code = curl.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return common::Fail(common::Errorf("cannot set up {}: {}", kCurlLibrary, curl.easyStrerror(code)));
    }
    return curl;
  }();
  return loaded;
}

struct Received {
  std::string body;
  bool tooLarge = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* received = static_cast<Received*>(userdata);
  const size_t bytes = size * count;
  // Checked before appending, so the body never exceeds kMaxBodySize. Example: 1,048,000 bytes
  // held plus a 1,000-byte chunk makes 1,049,000, above 1,048,576, so nothing is appended and the
  // flag is set.
  if (received->body.size() + bytes > kMaxBodySize) {
    received->tooLarge = true;
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  received->body.append(data, bytes);
  return bytes;
}

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

common::Result<Response> Client::Post(const std::string& url, std::string_view contentType, std::string_view body,
                                      const std::vector<std::string>& headers) const {
  const std::string context = "Post " + common::Quote(url);
  const common::Result<Curl>& loaded = LoadCurl();
  // The loader's error is kept as the cause, prefixed by the request's context.
  if (!loaded) return common::Fail(common::Wrapf(loaded.error(), "{}: {}", context, loaded.error().Message()));
  const Curl& curl = *loaded;
  auto cleanupEasy = [&curl](CURL* easy) { curl.easyCleanup(easy); };
  // The handle is cleaned up on every return path.
  std::unique_ptr<CURL, decltype(cleanupEasy)> easy(curl.easyInit(), cleanupEasy);
  if (!easy) return common::Fail(common::Errorf("{}: cannot create a transfer", context));

  curl_slist* list = nullptr;
  const std::string contentHeader = "Content-Type: " + std::string(contentType);
  list = curl.slistAppend(list, contentHeader.c_str());
  // No "Expect: 100-continue" round trip before the body.
  list = curl.slistAppend(list, "Expect:");
  for (const std::string& header : headers) list = curl.slistAppend(list, header.c_str());
  auto freeList = [&curl](curl_slist* headerLines) { curl.slistFreeAll(headerLines); };
  std::unique_ptr<curl_slist, decltype(freeList)> headerList(list, freeList);

  Received received;
  // Zeroed, so it stays empty unless curl writes a reason; the code's own text is used then.
  char reason[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl.easySetopt(h, CURLOPT_URL, url.c_str());
  curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded daemon
  curl.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easySetopt(h, CURLOPT_POST, 1L);
  // curl does not copy the body; it stays valid because the transfer finishes inside this call.
  // The size is given explicitly, so the body needs no terminating zero and may contain zero
  // bytes.
  curl.easySetopt(h, CURLOPT_POSTFIELDS, body.data());
  curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easySetopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl.easySetopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl.easySetopt(h, CURLOPT_WRITEDATA, &received);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, reason);

  const CURLcode code = curl.easyPerform(h);
  // Checked first, so a time-out always reaches callers as ErrTimeout, whatever else happened.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return common::Fail(common::Wrapf(common::Error(ErrTimeout), "{}: {}", context,
                                      reason[0] != '\0' ? reason : curl.easyStrerror(code)));
  }
  // Checked before the general failure: the transfer ended with a write error, but the message
  // names the size limit instead.
  if (received.tooLarge) {
    return common::Fail(common::Errorf("{}: response body larger than {} bytes", context, kMaxBodySize));
  }
  if (code != CURLE_OK) {
    return common::Fail(common::Errorf("{}: {}", context, reason[0] != '\0' ? reason : curl.easyStrerror(code)));
  }
  Response response;
  // Any status, including 4xx and 5xx, counts as success here; only the transport can fail the
  // call.
  curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(received.body);
  return response;
}

}  // namespace http
