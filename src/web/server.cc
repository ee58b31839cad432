// The only unit that includes Boost.Beast: connections, reading requests and writing replies.
// Everything a request means is decided by the route table (routing.h) and the pages.
#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "core/catalogue.h"
#include "core/logger.h"
#include "platform/host_name.h"
#include "web/embedded_files.h"
#include "web/pages.h"
#include "web/routing.h"

namespace qmx::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string EffectiveAddress(std::string_view address) {
  return address.empty() ? "localhost" : std::string(address);
}

int EffectivePort(int port) { return port >= 1 && port <= 65534 ? port : 9010; }

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(120);
// How long a stop lets requests in progress finish before their connections are ended.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::string httpDate() {
  // Formats the current UTC time in the fixed form used by the HTTP Date header. gmtime_r avoids
  // the shared static result of gmtime, since connection tasks run in parallel.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Runs one asynchronous operation of a connection to its end on the connection's own context.
// A context stopped before the operation ended counts as the operation aborted; the context is
// then not run again.
template <typename Start>
beast::error_code runToEnd(asio::io_context& ioc, Start start) {
  beast::error_code result = asio::error::operation_aborted;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  // restart is needed because the previous run returned when it ran out of work, which leaves the
  // context stopped. Without it, run would return at once and every later operation would report
  // aborted.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

class HTTPServer::Impl {
 public:
  explicit Impl(Runtime& runtime) {
    context_.runtime = &runtime;
    auto templates = TemplateSet::Parse(TemplateFiles());
    if (templates) {
      context_.templates = *templates;
    } else {
      // With no config the language is empty, and the message is looked up with it as given.
      const std::string language = runtime.config ? runtime.config->Language() : "";
      Log().Printf(std::string(LanguageForID(language, "UnableToReadTemplateDirectory")),
                   templates.error().message);
    }
    // Pages can stop the server through the context. Stop only sets a flag and posts work, so
    // calling it from a handler's own task does not block.
    context_.stop_server = [this] { Stop(); };
    // BuildRoutes receives the context only after runtime, templates and stop_server are filled
    // in.
    routes_ = BuildRoutes(context_);
    hosts_.host_name = platform::HostName();
  }

  ~Impl() {
    Stop();
    std::unique_lock lock(mu_);
    // Requests in progress may finish; idle connections were closed by Stop.
    finished_.wait_for(lock, kStopGrace, [this] { return active_ == 0; });
    for (auto& connection : connections_) connection->End();
    // The list is moved out so that the joins happen without mu_, which each connection's task
    // takes in connectionFinished before it returns.
    std::list<std::unique_ptr<Connection>> connections = std::move(connections_);
    lock.unlock();
    connections.clear();  // joins each connection's task
  }

  Status Listen(const std::string& address, int port) {
    beast::error_code ec;
    tcp::endpoint endpoint;
    if (address == "0.0.0.0") {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ioc_);
      // numeric_service takes the port as a number, and passive asks for addresses suited to
      // binding. An empty result is reported as "no such host".
      auto results = resolver.resolve(address, std::to_string(port),
                                      tcp::resolver::numeric_service | tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return Fail(fmt::sprintf("listen tcp %s:%d: lookup %s: %s", address, port, address,
                                 ec ? ec.message() : "no such host"));
      }
      // The first entry is the fallback; the first IPv4 entry replaces it if there is one.
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {  // as the standard servers prefer
          endpoint = entry.endpoint();
          break;
        }
      }
    }
    auto fail = [&](std::string_view step) {
      return Fail(fmt::sprintf("listen tcp %s:%d: %s: %s", address, port, step, ec.message()));
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail("socket");
    // reuse_address lets a restarted server bind the port again while old connections to it
    // linger.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    // The port is read back, so asking for port 0 reports the port the system chose.
    port_ = acceptor_.local_endpoint().port();
    return Ok();
  }

  int Port() const { return port_; }

  Status Serve() {
    {
      std::lock_guard lock(mu_);
      // When Stop came first, no accept is ever started and Serve returns at once.
      if (stopping_) return Ok();
    }
    accept();
    // run returns once no accept is pending. That happens after Stop closes the acceptor, or when
    // accept stops re-arming after a fatal error. stopping_ tells the two apart, and accept_error_
    // holds the message for the second.
    ioc_.run();
    std::lock_guard lock(mu_);
    if (stopping_) return Ok();
    return Fail(accept_error_);
  }

  void Stop() {
    std::lock_guard lock(mu_);
    // Repeated calls return here. The acceptor is closed by a posted task so it is only touched on
    // the task that runs ioc_. The pending accept then fails and, seeing stopping_, does not
    // re-arm.
    if (stopping_) return;
    stopping_ = true;
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    // mu_ is held while each connection takes its own lock. A connection's task releases its lock
    // before calling connectionFinished, so the two locks are never taken in the opposite order.
    for (auto& connection : connections_) connection->EndIfIdle();
  }

  void SetUpdatedVersion(std::function<std::string()> updated_version) {
    context_.updated_version = std::move(updated_version);
  }

 private:
  // One accepted connection, served by a task of its own on an I/O context of its own, so a
  // page that takes long holds up nothing else.
  class Connection {
   public:
    // ioc must be the context the socket was accepted on, and Start takes ownership of it later.
    // ioc_ refers to it from the start so that stream_ and posted tasks use it.
    Connection(Impl& server, asio::io_context& ioc, tcp::socket socket)
        : server_(server), ioc_(ioc), stream_(std::move(socket)) {}

    void Start(std::unique_ptr<asio::io_context> ioc) {
      ioc_owner_ = std::move(ioc);
      // The task starts only once ioc_owner_ holds the context, so run always finds it owned.
      thread_ = std::jthread([this] { run(); });
    }

    // Ends the connection when it waits for its next request.
    void EndIfIdle() {
      std::lock_guard lock(mu_);
      // A connection in the middle of a request is only flagged. stop_ makes serve drop keep-alive
      // and makes run leave its loop after the reply.
      stop_ = true;
      if (idle_) closeLater();
    }
    // Ends the connection whatever it is doing; a handler that runs is not interrupted.
    void End() {
      std::lock_guard lock(mu_);
      stop_ = true;
      // Both steps are posted rather than done here because the context and the socket belong to
      // the connection's task. They take effect when that task next runs its context.
      asio::post(ioc_, [this] { ioc_.stop(); });
      closeLater();
    }
    bool Done() const { return done_.load(); }

   private:
    void closeLater() {
      // The posted task shuts down and closes the socket on the connection's own task. A pending
      // header read then ends with an error that run treats as a quiet end.
      asio::post(ioc_, [this] {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
      });
    }

    void run() {
      // The buffer lives across requests, so bytes of a pipelined next request stay in it for the
      // next parse.
      beast::flat_buffer buffer;
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stop_) break;
          // idle_ is true only while waiting for a request header, the one moment EndIfIdle may
          // close the socket.
          idle_ = true;
        }
        http::request_parser<http::string_body> parser;
        // Headers may take up to 1 MiB and bodies up to 64 MiB; larger ones make the read fail.
        parser.header_limit(1 << 20);
        parser.body_limit(std::uint64_t{64} << 20);
        stream_.expires_after(kReadTimeout);
        beast::error_code ec = runToEnd(
            ioc_, [&](auto done) { http::async_read_header(stream_, buffer, parser, done); });
        {
          std::lock_guard lock(mu_);
          idle_ = false;
        }
        // These errors mean the peer left, the read timed out, or the connection was ended, so it
        // closes without a reply. Any other header error gets a 400.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::bad_descriptor || ec == asio::error::eof) {
          break;
        }
        if (ec) {
          writeBadRequest();
          break;
        }
        // A client that asks for 100-continue waits for this interim reply before it sends its
        // body.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
          stream_.expires_after(kWriteTimeout);
          ec = runToEnd(ioc_, [&](auto done) { http::async_write(stream_, go_on, done); });
          if (ec) break;
        }
        // The header read may already have completed the message, as for a request without a body.
        if (!parser.is_done()) {
          stream_.expires_after(kReadTimeout);
          ec = runToEnd(ioc_, [&](auto done) { http::async_read(stream_, buffer, parser, done); });
          if (ec) {
            // Only a body that is too large, badly chunked or cut off gets a 400; other errors
            // close silently.
            if (ec == http::error::body_limit || ec == http::error::bad_chunk ||
                ec == http::error::partial_message)
              writeBadRequest();
            break;
          }
        }
        http::request<http::string_body> request = parser.release();
        // keep_alive follows the request's HTTP version and its Connection header.
        const bool keep_alive = request.keep_alive();
        if (!serve(request, keep_alive)) break;
        std::lock_guard lock(mu_);
        // stop_ is checked again after the reply, so a stop that came during the request ends the
        // connection.
        if (stop_ || !keep_alive) break;
      }
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
      server_.connectionFinished();
      done_.store(true);  // the last step: the task only returns after this
    }

    // Answers one request; false when the connection cannot go on.
    bool serve(http::request<http::string_body>& request, bool keep_alive) {
      HeaderList headers;
      for (const auto& field : request)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      const std::string method(request.method_string());
      auto made = Request::Make(method, std::string(request.target()), std::move(headers),
                                std::move(request.body()));
      Response response;
      // A request that Request::Make rejects never reaches Dispatch and gets a plain 400.
      if (!made) {
        PlainError(response, 400, "400 Bad Request");
      } else {
        Dispatch(server_.routes_, server_.hosts_, *made, response);
      }
      {
        std::lock_guard lock(mu_);
        // A stop that arrived while the handler ran makes this reply the last one, sent with
        // Connection: close.
        if (stop_) keep_alive = false;
      }
      // The connection goes on only when the write succeeded and keep-alive still holds.
      return write(response, request.version(), keep_alive, method == "HEAD") && keep_alive;
    }

    bool write(const Response& response, unsigned version, bool keep_alive, bool head) {
      const std::string_view body = response.Body();
      // 1xx, 204 and 304 replies carry neither a body nor a Content-Length.
      const bool bodiless = response.status == 304 || response.status == 204 ||
                            (response.status >= 100 && response.status < 200);
      auto fill = [&](auto& message) {
        message.result(static_cast<unsigned>(response.status));
        message.version(version);
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        // Date is set after the handler's headers, replacing any Date they carried.
        message.set(http::field::date, httpDate());
        message.keep_alive(keep_alive);
      };
      beast::error_code ec;
      stream_.expires_after(kWriteTimeout);
      if (head || bodiless) {
        http::response<http::empty_body> message;
        fill(message);
        // A HEAD reply announces the length of the body a GET would carry but sends no body.
        if (!bodiless) message.set(http::field::content_length, std::to_string(body.size()));
        ec = runToEnd(ioc_, [&](auto done) { http::async_write(stream_, message, done); });
      } else {
        http::response<http::span_body<const char>> message;
        fill(message);
        // The span body points into the response's body rather than copying it. That is fine here
        // because the caller's response outlives the write.
        message.body() = {body.data(), body.size()};
        // prepare_payload sets Content-Length from the span's size.
        message.prepare_payload();
        ec = runToEnd(ioc_, [&](auto done) { http::async_write(stream_, message, done); });
      }
      return !ec;
    }

    void writeBadRequest() {
      Response response;
      PlainError(response, 400, "400 Bad Request");
      // Version 11 means HTTP/1.1. With keep-alive off the reply says Connection: close, and run
      // stops right after it.
      write(response, 11, false, false);
    }

    Impl& server_;
    asio::io_context& ioc_;
    // Declared before stream_, so the socket is destroyed before the context it belongs to.
    std::unique_ptr<asio::io_context> ioc_owner_;
    beast::tcp_stream stream_;
    std::mutex mu_;
    bool stop_ = false;
    bool idle_ = false;
    std::atomic<bool> done_ = false;
    std::jthread thread_;  // last: joined before the members it uses go
  };

  void accept() {
    // Each accept gets a fresh single-threaded context, which the accepted socket is bound to and
    // which the new connection then owns. The context travels inside the handler, hence mutable.
    // If nothing is accepted, it dies with the handler.
    auto ioc = std::make_unique<asio::io_context>(1);
    asio::io_context& connection_ioc = *ioc;
    acceptor_.async_accept(connection_ioc, [this, ioc = std::move(ioc)](
                                               beast::error_code ec, tcp::socket socket) mutable {
      std::unique_lock lock(mu_);
      if (ec) {
        // With stopping_ set the handler returns without re-arming, so ioc_.run in Serve runs out
        // of work and returns.
        if (stopping_) return;
        // Running out of descriptors passes; anything else ends serving.
        if (ec != asio::error::no_descriptors && ec != asio::error::connection_aborted) {
          // Returning without re-arming ends ioc_.run, and Serve reports this message.
          accept_error_ = ec.message();
          return;
        }
        lock.unlock();
        accept();
        return;
      }
      if (stopping_) return;
      // Finished connections are joined outside the lock, which their tasks take last.
      std::list<std::unique_ptr<Connection>> finished;
      // Finished connections are only reaped here, when the next connection is accepted.
      connections_.remove_if([&finished](std::unique_ptr<Connection>& c) {
        if (!c->Done()) return false;
        finished.push_back(std::move(c));
        return true;
      });
      auto& connection =
          connections_.emplace_back(std::make_unique<Connection>(*this, *ioc, std::move(socket)));
      // active_ counts connections started and not yet finished; the destructor waits on it.
      ++active_;
      connection->Start(std::move(ioc));
      lock.unlock();
      finished.clear();
      accept();
    });
  }

  void connectionFinished() {
    // Each connection's task calls this as its last use of the server. The notify wakes the
    // destructor's bounded wait.
    std::lock_guard lock(mu_);
    --active_;
    finished_.notify_all();
  }

  WebContext context_;
  RouteTable routes_;
  HostPolicy hosts_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable finished_;
  bool stopping_ = false;
  // Set only by an accept error that ends serving; Serve returns it when no stop was asked for.
  std::string accept_error_;
  int active_ = 0;
  std::list<std::unique_ptr<Connection>> connections_;

  friend class Connection;
  friend class HTTPServer;
};

HTTPServer::HTTPServer(Runtime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}
HTTPServer::~HTTPServer() = default;

Status HTTPServer::Listen(const std::string& address, int port) {
  // The address is stored before binding, so HostPolicy also admits a Host header that names it.
  impl_->hosts_.configured_address = address;
  return impl_->Listen(address, port);
}
int HTTPServer::Port() const { return impl_->Port(); }
Status HTTPServer::Serve() { return impl_->Serve(); }
void HTTPServer::Stop() { impl_->Stop(); }
void HTTPServer::SetUpdatedVersion(std::function<std::string()> updated_version) {
  impl_->SetUpdatedVersion(std::move(updated_version));
}

namespace {

std::mutex running_mu;
// Lets StopHTTPConfig, on another task, reach the server that StartHTTPConfig holds on its stack.
// Both take running_mu, so Stop is never called on a server after running has been cleared.
HTTPServer* running = nullptr;

}  // namespace

void StartHTTPConfig(Runtime& runtime, const std::string& address, int port) {
  HTTPServer server(runtime);
  const std::string effective_address = EffectiveAddress(address);
  const int effective_port = EffectivePort(port);
  Log().LogInfof("Starting HTTP manager on address: %s port: %d...", effective_address,
                 effective_port);
  Log().LogInfof("Open your browser at http://%s:%d",
                 effective_address == "0.0.0.0" ? std::string("localhost") : effective_address,
                 effective_port);
  {
    std::lock_guard lock(running_mu);
    running = &server;
  }
  Status served = server.Listen(effective_address, effective_port);
  // Serve runs only when Listen succeeded, and either failure is logged once below.
  if (served) served = server.Serve();
  {
    std::lock_guard lock(running_mu);
    running = nullptr;
  }
  if (!served) Log().LogErrorf("Unable to start HTTP manager. Error:%s ", served.error().message);
}

void StopHTTPConfig() {
  std::lock_guard lock(running_mu);
  if (running) running->Stop();
}

}  // namespace qmx::web
