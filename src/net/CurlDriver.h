#pragma once
// Runs one libcurl easy handle at a time on a multi handle, so that the caller's pump
// runs at least every 50 ms whatever the server does, and so that a transfer can be
// stopped from inside a pump (abort) or when it stops making progress (stall).
#include <QByteArray>
#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <functional>

namespace qm::net {

// curl_global_init, once per process.
void initCurl();

// Follows the server's replies on libcurl's debug channel, so that an error can be told
// in the server's own words.
class ReplyTracker {
public:
    // Routes `easy`'s debug channel here (it turns on CURLOPT_VERBOSE, which then prints nothing).
    void attach(CURL* easy);
    void clear();
    // The text of the last reply when it was a refusal (4xx or 5xx), without its code; else empty.
    QString refusal() const;

private:
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    QByteArray m_pending;
    QByteArray m_last;
};

// The message of a failed transfer: the server's refusal, else libcurl's error buffer, else
// the text for `code`; `secret` (the password) is blotted out wherever it occurs.
QString failureMessage(const ReplyTracker& replies, const char* errorBuffer, CURLcode code,
                       const QString& secret);

class CurlDriver {
public:
    enum class Stop { None, Aborted, Stalled };
    struct Result {
        CURLcode code = CURLE_OK;
        Stop stop = Stop::None;
    };

    CurlDriver();
    ~CurlDriver();
    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

    void setPump(std::function<void()> pump) { m_pump = std::move(pump); }

    // Performs `easy` to its end. A transfer without a byte moving for `stallSeconds`
    // (time inside the pump and inside `onUpload` not counted) is stopped. `onUpload`,
    // when set, is called with the number of bytes sent whenever it grows.
    Result perform(CURL* easy, int stallSeconds, const std::function<void(qint64)>& onUpload = {});

    bool running() const { return m_running; }
    // Stops the running perform (callable from inside the pump or `onUpload`).
    void requestAbort() { m_abort = true; }

    // Throws away the multi handle with its connection cache (closes the connections).
    void reset();

private:
    using SteadyClock = std::chrono::steady_clock;
    static int xferInfo(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
    int onXferInfo(curl_off_t dlnow, curl_off_t ulnow);
    // Runs a callback of the caller and keeps its duration off the stall clock.
    void callOut(const std::function<void()>& call);
    void pumpIfDue();
    bool stalled() const;

    CURLM* m_multi = nullptr;
    std::function<void()> m_pump;
    const std::function<void(qint64)>* m_onUpload = nullptr;
    bool m_running = false;
    bool m_abort = false;
    bool m_stalled = false;
    bool m_inCallback = false;
    std::chrono::milliseconds m_stallLimit{0};
    SteadyClock::time_point m_lastProgress;
    SteadyClock::time_point m_lastPump;
    curl_off_t m_lastBytes = -1;
    curl_off_t m_reportedUpload = -1;
};

} // namespace qm::net
