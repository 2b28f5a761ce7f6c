#include "CurlDriver.h"

#include <cctype>
#include <mutex>

namespace qm::net {

namespace {
// The pump runs at least this often; more often would only cost throughput.
constexpr auto kPumpInterval = std::chrono::milliseconds(10);
// Below 50 ms, so that the pump's own time and the wake-up still fit in the 50 ms.
constexpr int kPollMs = 40;
// How soon a paused upload checks again whether it may go on.
constexpr int kPausedPollMs = 3;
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
    m_lines.clear();
}

int ReplyTracker::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto* tracker = static_cast<ReplyTracker*>(self);
    tracker->m_pending.append(data, qsizetype(size));
    qsizetype end;
    while ((end = tracker->m_pending.indexOf('\n')) >= 0) {
        tracker->m_lines.append(tracker->m_pending.left(end).trimmed());
        tracker->m_pending.remove(0, end + 1);
    }
    return 0;
}

int ReplyTracker::refusalCode() const {
    if (m_lines.isEmpty())
        return 0;
    const QByteArray& r = m_lines.last();
    if (r.size() >= 3 && (r[0] == '4' || r[0] == '5') && std::isdigit(uchar(r[1])) &&
        std::isdigit(uchar(r[2])))
        return r.left(3).toInt();
    return 0;
}

QString ReplyTracker::refusal() const {
    return refusalCode() ? QString::fromUtf8(m_lines.last().mid(4)).trimmed() : QString();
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

bool CurlDriver::reportUpload(curl_off_t ulnow) {
    if (!m_watch)
        return false;
    const qint64 delivered = m_watch->delivered(qint64(ulnow));
    if (delivered != m_lastBytes) {
        m_lastBytes = delivered;
        m_lastProgress = SteadyClock::now();
    }
    // The caller's progress handler pumps, so it stands in for our own pump; more often
    // than the pump interval it would only cost throughput.
    if (delivered <= m_reportedUpload || SteadyClock::now() - m_lastPump < kPumpInterval)
        return false;
    m_reportedUpload = delivered;
    callOut([&] { m_watch->progressed(delivered); });
    return true;
}

int CurlDriver::onXferInfo(curl_off_t dlnow, curl_off_t ulnow) {
    if (m_inCallback)
        return 0;
    if (m_watch) {
        if (!reportUpload(ulnow))
            pumpIfDue();
    } else {
        if (dlnow + ulnow != m_lastBytes) {
            m_lastBytes = dlnow + ulnow;
            m_lastProgress = SteadyClock::now();
        }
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

CurlDriver::Result CurlDriver::perform(CURL* easy, int stallSeconds, UploadWatch* watch) {
    if (!m_multi)
        m_multi = curl_multi_init();
    m_watch = watch;
    m_readPaused = false;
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
        if (m_readPaused && !m_watch->holdBack()) {
            m_readPaused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
            continue;
        }
        // A paused upload wakes up on no socket: look again soon.
        curl_multi_poll(m_multi, nullptr, 0, m_readPaused ? kPausedPollMs : kPollMs, nullptr);
        curl_off_t ulnow = 0;
        if (!m_watch || curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &ulnow) != CURLE_OK ||
            !reportUpload(ulnow))
            pumpIfDue();
    }
    curl_multi_remove_handle(m_multi, easy);
    m_running = false;
    m_readPaused = false;
    m_watch = nullptr;
    if (m_abort)
        result.stop = Stop::Aborted;
    else if (m_stalled)
        result.stop = Stop::Stalled;
    return result;
}

} // namespace qm::net
