#include "controlapp/ui/KLTHostListModel.h"

#include <algorithm>

#include "daemon/model/KLTHostItem.h"

namespace kl {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool sameHosts(const std::vector<KLTHostSnapshot>& a, const std::vector<KLTHostSnapshot>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const KLTHostSnapshot& x, const KLTHostSnapshot& y) {
        return x.item == y.item && (x.nested != nullptr) == (y.nested != nullptr);
    });
}

}  // namespace

KLTHostListModel::KLTHostListModel(QObject* parent) : QAbstractItemModel(parent) {}

void KLTHostListModel::setHosts(std::vector<KLTHostSnapshot> hosts) {
    if (!sameHosts(hosts_, hosts)) {
        beginResetModel();
        hosts_ = std::move(hosts);
        endResetModel();
        return;
    }
    for (size_t row = 0; row < hosts.size(); ++row) {
        if (hosts_[row] == hosts[row]) continue;
        hosts_[row] = std::move(hosts[row]);
        const QModelIndex host = index(int(row), 0);
        Q_EMIT dataChanged(host, host);
        if (rowCount(host)) Q_EMIT dataChanged(index(0, 0, host), index(0, 0, host));
    }
}

const KLTHostSnapshot* KLTHostListModel::hostAt(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    const size_t row = index.internalId() == kHostRow ? size_t(index.row()) : size_t(index.internalId() - 1);
    return row < hosts_.size() ? &hosts_[row] : nullptr;
}

KLTHostListModel::Kind KLTHostListModel::kindOf(const QModelIndex& index) {
    return index.internalId() == kHostRow ? Kind::Host : Kind::Tray;
}

QModelIndex KLTHostListModel::indexOfHost(const std::string& uuid) const {
    for (size_t row = 0; row < hosts_.size(); ++row)
        if (hosts_[row].uuid == uuid) return index(int(row), 0);
    return {};
}

QString KLTHostListModel::stateText(const KLTHostSnapshot& host) {
    if (host.connected) return tr("Connected");
    if (host.connecting) return tr("Connecting…");
    return host.available ? tr("Available") : tr("Offline");
}

QModelIndex KLTHostListModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0) return {};
    if (!parent.isValid()) return size_t(row) < hosts_.size() ? createIndex(row, 0, kHostRow) : QModelIndex();
    if (kindOf(parent) != Kind::Host || row != 0 || !hostAt(parent) || !hostAt(parent)->nested) return {};
    return createIndex(0, 0, quintptr(parent.row()) + 1);
}

QModelIndex KLTHostListModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || kindOf(child) == Kind::Host) return {};
    return createIndex(int(child.internalId() - 1), 0, kHostRow);
}

int KLTHostListModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return int(hosts_.size());
    if (kindOf(parent) != Kind::Host) return 0;
    const KLTHostSnapshot* host = hostAt(parent);
    return host && host->nested ? 1 : 0;
}

int KLTHostListModel::columnCount(const QModelIndex&) const { return 1; }

QVariant KLTHostListModel::data(const QModelIndex& index, int role) const {
    const KLTHostSnapshot* host = hostAt(index);
    if (!host) return {};
    if (role == KindRole) return int(kindOf(index));
    if (kindOf(index) == Kind::Tray) {
        const QString name = qs(host->sshUsername.value_or(""));
        switch (role) {
        case Qt::EditRole: return name;
        case Qt::DisplayRole: return name;
        case Qt::AccessibleTextRole: return tr("SSH user name: %1").arg(name);
        case IDeviceRole: return host->iDevice;
        default: return {};
        }
    }
    switch (role) {
    case Qt::DisplayRole: return qs(host->name);
    case Qt::AccessibleTextRole:
        return QStringLiteral("%1, %2, %3").arg(qs(host->name), qs(host->modelName), stateText(*host));
    case ModelNameRole: return qs(host->modelName);
    case StateTextRole: return stateText(*host);
    case ConnectingRole: return host->connecting;
    case ConnectedRole: return host->connected;
    case UsableRole: return host->usable();
    case ShowsConnectButtonRole: return host->showsConnectButton();
    case IDeviceRole: return host->iDevice;
    default: return {};
    }
}

bool KLTHostListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const KLTHostSnapshot* found = hostAt(index);
    if (!found || role != Qt::EditRole || kindOf(index) != Kind::Tray || found->iDevice || !found->nested) return false;
    auto& host = hosts_[size_t(index.internalId() - 1)];
    const std::string typed = value.toString().trimmed().toStdString();
    std::optional<std::string> name = typed.empty() ? std::nullopt : std::optional(typed);
    if (host.sshUsername == name) return true;
    host.sshUsername = name;
    host.nested->setSshUsername(std::move(name));
    Q_EMIT dataChanged(index, index);
    return true;
}

Qt::ItemFlags KLTHostListModel::flags(const QModelIndex& index) const {
    const KLTHostSnapshot* host = hostAt(index);
    if (!host) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kindOf(index) == Kind::Host) return flags;
    return host->iDevice ? flags : flags | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

}  // namespace kl
