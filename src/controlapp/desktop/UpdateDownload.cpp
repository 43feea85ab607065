#include "controlapp/desktop/UpdateDownload.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "foundation/KLTLogging.h"

namespace kl {

namespace {

Error downloadError(const std::string& why) { return Error::withDescription("KLUpdaterErrorDomain", 1, why); }

// One transfer: its own manager, reply and deadline, gone once done has run.
class Transfer final : public QObject {
public:
    Transfer(const UpdateDownloadRequest& request, std::function<void(Result<Bytes>)> done)
        : maxLength_(request.maxLength), done_(std::move(done)) {
        QNetworkRequest get(QUrl(QString::fromStdString(request.url)));
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        get.setMaximumRedirectsAllowed(5);
        get.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        get.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // Asked for the bytes as stored, Qt inflates nothing: lengths and digests hold for what came.
        get.setRawHeader("Accept-Encoding", "identity");
        reply_ = manager_.get(get);
        connect(reply_, &QNetworkReply::metaDataChanged, this, &Transfer::headersArrived);
        connect(reply_, &QNetworkReply::readyRead, this, &Transfer::bytesArrived);
        connect(reply_, &QNetworkReply::finished, this, &Transfer::ended);
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this, [this] { fail("the transfer did not end before its deadline"); });
        deadline_.start(request.deadline);
    }

private:
    void headersArrived() {
        const QVariant declared = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toULongLong() > maxLength_) fail("reply too long");
    }

    void bytesArrived() {
        if (!reply_) return;
        const QByteArray chunk = reply_->readAll();
        if (uint64_t(body_.size()) + uint64_t(chunk.size()) > maxLength_) return fail("reply too long");
        body_.insert(body_.end(), chunk.begin(), chunk.end());
    }

    void ended() {
        if (!reply_) return;
        bytesArrived();
        if (!reply_) return;
        if (reply_->error() == QNetworkReply::InsecureRedirectError)
            return fail("redirect from https to a less safe location refused");
        if (reply_->error() != QNetworkReply::NoError) return fail(reply_->errorString().toStdString());
        const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299) return fail("HTTP status " + std::to_string(status));
        const QVariant declared = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && declared.toULongLong() != body_.size())
            return fail("the reply is shorter than its declared length");
        if (body_.empty()) return fail("empty reply");
        finish(std::move(body_));
    }

    void fail(const std::string& why) {
        KLLog(kKLTLoggingLevelInfo, "Update download from %s failed: %s",
              reply_ ? reply_->url().toString().toUtf8().constData() : "?", why.c_str());
        finish(downloadError(why));
    }

    // Runs done once; the reply is aborted (its later signals find no reply) and the transfer goes.
    void finish(Result<Bytes> result) {
        if (!reply_) return;
        QNetworkReply* reply = std::exchange(reply_, nullptr);
        deadline_.stop();
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
        deleteLater();
        auto done = std::move(done_);
        done(std::move(result));
    }

    QNetworkAccessManager manager_{this};
    QNetworkReply* reply_ = nullptr;
    QTimer deadline_{this};
    const uint64_t maxLength_;
    Bytes body_;
    std::function<void(Result<Bytes>)> done_;
};

}  // namespace

void downloadForUpdate(const UpdateDownloadRequest& request, std::function<void(Result<Bytes>)> done) {
    const QUrl url(QString::fromStdString(request.url));
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) {
        // Still later, as a transfer's answer would be.
        QTimer::singleShot(0, [done = std::move(done)] { done(downloadError("not an http or https URL")); });
        return;
    }
    new Transfer(request, std::move(done));  // deletes itself once done has run
}

}  // namespace kl
