#pragma once
// Runs one libcurl easy handle at a time on a multi handle, so that the caller's pump
// runs at least every 50 ms whatever the server does, and so that a transfer can be
// stopped from inside a pump (abort) or when it stops making progress (stall).
#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <functional>

namespace qm::net {

// curl_global_init, once per process.
void initCurl();

// Follows the server's replies on libcurl's debug channel, so that an error can be told
// in the server's own words and a reply's content can be read.
class ReplyTracker {
public:
    // Routes `easy`'s debug channel here (it turns on CURLOPT_VERBOSE, which then prints nothing).
    void attach(CURL* easy);
    void clear();
    // The code of the last reply when it was a refusal (4xx or 5xx), else 0.
    int refusalCode() const;
    // The text of the last reply when it was a refusal, without its code; else empty.
    QString refusal() const;
    // Every reply line since clear(), in order.
    const QList<QByteArray>& lines() const { return m_lines; }

private:
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    QByteArray m_pending;
    QList<QByteArray> m_lines;
};

// A store's view of its data connection: how much of what libcurl handed over the network
// has taken, and whether libcurl should wait before it reads more.
class UploadWatch {
public:
    virtual ~UploadWatch() = default;
    // Bytes the network has taken, given the bytes libcurl has handed over so far.
    virtual qint64 delivered(qint64 handedOver) = 0;
    // Called whenever delivered() has grown; may pump and may abort.
    virtual void progressed(qint64 delivered) = 0;
    // True while the read side, once paused, should stay paused.
    virtual bool holdBack() = 0;
};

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
    // (time inside the pump and inside the watch's callbacks not counted) is stopped.
    // `watch`, for an upload, measures the progress and says when to hold back.
    Result perform(CURL* easy, int stallSeconds, UploadWatch* watch = nullptr);

    bool running() const { return m_running; }
    // Stops the running perform (callable from inside the pump or the watch).
    void requestAbort() { m_abort = true; }
    // The read callback returned CURL_READFUNC_PAUSE; the driver resumes the transfer once
    // the watch no longer holds back.
    void readPaused() { m_readPaused = true; }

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
    // Reports upload progress through the watch; true when it pumped.
    bool reportUpload(curl_off_t ulnow);
    bool stalled() const;

    CURLM* m_multi = nullptr;
    std::function<void()> m_pump;
    UploadWatch* m_watch = nullptr;
    bool m_running = false;
    bool m_abort = false;
    bool m_stalled = false;
    bool m_inCallback = false;
    bool m_readPaused = false;
    std::chrono::milliseconds m_stallLimit{0};
    SteadyClock::time_point m_lastProgress;
    SteadyClock::time_point m_lastPump;
    curl_off_t m_lastBytes = -1;
    curl_off_t m_reportedUpload = -1;
};

} // namespace qm::net
