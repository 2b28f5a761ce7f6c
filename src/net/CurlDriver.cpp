#include "CurlDriver.h"

#include <cctype>
#include <mutex>

namespace qm::net {

namespace {
// The pump runs at least this often; more often would only cost throughput.
constexpr auto kPumpInterval = std::chrono::milliseconds(10);
// Below 50 ms, so that the pump's own time and the wake-up still fit in the 50 ms.
constexpr int kPollMs = 40;
} // namespace

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ReplyTracker::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &ReplyTracker::onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
}

void ReplyTracker::clear() {
    m_pending.clear();
    m_last.clear();
}

int ReplyTracker::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto* tracker = static_cast<ReplyTracker*>(self);
    tracker->m_pending.append(data, qsizetype(size));
    qsizetype end;
    while ((end = tracker->m_pending.indexOf('\n')) >= 0) {
        tracker->m_last = tracker->m_pending.left(end).trimmed();
        tracker->m_pending.remove(0, end + 1);
    }
    return 0;
}

QString ReplyTracker::refusal() const {
    const QByteArray& r = m_last;
    if (r.size() >= 3 && (r[0] == '4' || r[0] == '5') && std::isdigit(uchar(r[1])) &&
        std::isdigit(uchar(r[2])))
        return QString::fromUtf8(r.mid(3)).trimmed();
    return QString();
}

QString failureMessage(const ReplyTracker& replies, const char* errorBuffer, CURLcode code,
                       const QString& secret) {
    QString text = replies.refusal();
    if (text.isEmpty())
        text = QString::fromUtf8(errorBuffer).trimmed();
    if (text.isEmpty())
        text = QString::fromUtf8(curl_easy_strerror(code));
    // Replacing one or two letters everywhere would garble the text and hide nothing.
    if (secret.size() >= 3)
        text.replace(secret, QStringLiteral("***"));
    return text;
}

CurlDriver::CurlDriver() {
    initCurl();
}

CurlDriver::~CurlDriver() {
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

void CurlDriver::reset() {
    if (m_multi)
        curl_multi_cleanup(m_multi);
    m_multi = nullptr;
}

int CurlDriver::xferInfo(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    return static_cast<CurlDriver*>(self)->onXferInfo(dlnow, ulnow);
}

void CurlDriver::callOut(const std::function<void()>& call) {
    const auto start = SteadyClock::now();
    m_inCallback = true;
    call();
    m_inCallback = false;
    const auto end = SteadyClock::now();
    m_lastProgress += end - start;
    m_lastPump = end;
}

void CurlDriver::pumpIfDue() {
    if (m_pump && SteadyClock::now() - m_lastPump >= kPumpInterval)
        callOut(m_pump);
}

bool CurlDriver::stalled() const {
    return SteadyClock::now() - m_lastProgress > m_stallLimit;
}

int CurlDriver::onXferInfo(curl_off_t dlnow, curl_off_t ulnow) {
    if (m_inCallback)
        return 0;
    if (dlnow + ulnow != m_lastBytes) {
        m_lastBytes = dlnow + ulnow;
        m_lastProgress = SteadyClock::now();
    }
    if (m_onUpload && *m_onUpload && ulnow > m_reportedUpload) {
        // The caller's progress handler pumps, so it stands in for our own pump.
        m_reportedUpload = ulnow;
        callOut([&] { (*m_onUpload)(ulnow); });
    } else {
        // libcurl waits for some replies inside its own loop and calls us about once a second.
        pumpIfDue();
    }
    if (m_abort)
        return 1;
    if (stalled()) {
        m_stalled = true;
        return 1;
    }
    return 0;
}

CurlDriver::Result CurlDriver::perform(CURL* easy, int stallSeconds,
                                       const std::function<void(qint64)>& onUpload) {
    if (!m_multi)
        m_multi = curl_multi_init();
    m_onUpload = &onUpload;
    m_abort = false;
    m_stalled = false;
    m_lastBytes = -1;
    m_reportedUpload = -1;
    m_stallLimit = std::chrono::seconds(stallSeconds);
    m_lastProgress = SteadyClock::now();
    m_lastPump = m_lastProgress;

    // libcurl's own clocks would also run while a dialog is open in the pump; the stall
    // clock here, which leaves that time out, decides instead.
    const long noLimit = 7L * 24 * 3600;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, noLimit);
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, noLimit);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlDriver::xferInfo);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

    Result result;
    m_running = true;
    curl_multi_add_handle(m_multi, easy);
    bool done = false;
    while (!done) {
        int stillRunning = 0;
        CURLMcode mc = curl_multi_perform(m_multi, &stillRunning);
        if (mc != CURLM_OK) {
            result.code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result.code = msg->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (m_abort || m_stalled || stalled()) {
            // Taking the handle off the multi handle cuts the transfer and its connection.
            result.code = CURLE_ABORTED_BY_CALLBACK;
            if (!m_abort)
                m_stalled = true;
            break;
        }
        curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
        pumpIfDue();
    }
    curl_multi_remove_handle(m_multi, easy);
    m_running = false;
    m_onUpload = nullptr;
    if (m_abort)
        result.stop = Stop::Aborted;
    else if (m_stalled)
        result.stop = Stop::Stalled;
    return result;
}

} // namespace qm::net
