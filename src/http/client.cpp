#include "http/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/text.h"

namespace http {
namespace {

// Once per process, before the first handle: curl's own set-up is not safe
// against a handle made at the same time in another task.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Received {
  std::string body;
  bool tooLarge = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* received = static_cast<Received*>(userdata);
  const size_t bytes = size * count;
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
  GlobalInit();
  const std::string context = "Post " + common::Quote(url);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return common::Fail(common::Errorf("{}: cannot create a transfer", context));

  curl_slist* list = nullptr;
  const std::string contentHeader = "Content-Type: " + std::string(contentType);
  list = curl_slist_append(list, contentHeader.c_str());
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  std::unique_ptr<curl_slist, ListDeleter> headerList(list);

  Received received;
  char reason[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded daemon
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return common::Fail(common::Wrapf(common::Error(ErrTimeout), "{}: {}", context,
                                      reason[0] != '\0' ? reason : curl_easy_strerror(code)));
  }
  if (received.tooLarge) {
    return common::Fail(common::Errorf("{}: response body larger than {} bytes", context, kMaxBodySize));
  }
  if (code != CURLE_OK) {
    return common::Fail(common::Errorf("{}: {}", context, reason[0] != '\0' ? reason : curl_easy_strerror(code)));
  }
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(received.body);
  return response;
}

}  // namespace http
