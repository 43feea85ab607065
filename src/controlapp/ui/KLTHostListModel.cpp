#include "controlapp/ui/KLTHostListModel.h"

#include <algorithm>
#include <set>

#include "daemon/model/KLTHostItem.h"
#include "foundation/KLTLogging.h"

namespace kl {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Rows are matched by uuid, which only works while no two hosts share one.
bool uuidsAreUnique(const std::vector<KLTHostSnapshot>& hosts) {
    std::set<std::string> seen;
    for (const auto& host : hosts)
        if (!seen.insert(host.uuid).second) return false;
    return true;
}

}  // namespace

KLTHostListModel::KLTHostListModel(QObject* parent) : QAbstractItemModel(parent) {}

void KLTHostListModel::setHosts(std::vector<KLTHostSnapshot> hosts) {
    if (!uuidsAreUnique(hosts) || !uuidsAreUnique(hosts_)) {
        KLLog(kKLTLoggingLevelError, "Two hosts of the list share a uuid: the host list starts afresh");
        beginResetModel();
        hosts_ = std::move(hosts);
        keys_.clear();
        for (size_t row = 0; row < hosts_.size(); ++row) keys_.push_back(nextKey_++);
        endResetModel();
        return;
    }
    std::set<std::string> listed;
    for (const auto& host : hosts) listed.insert(host.uuid);
    for (size_t row = hosts_.size(); row-- > 0;)
        if (!listed.count(hosts_[row].uuid)) removeHost(row);
    // Row by row: the host listed there stays, comes up from further down, or is new.
    for (size_t row = 0; row < hosts.size(); ++row) {
        size_t from = row;
        while (from < hosts_.size() && hosts_[from].uuid != hosts[row].uuid) ++from;
        if (from == hosts_.size()) {
            insertHost(row, std::move(hosts[row]));
            continue;
        }
        if (from != row) moveHost(from, row);
        updateHost(row, std::move(hosts[row]));
    }
}

void KLTHostListModel::removeHost(size_t row) {
    beginRemoveRows({}, int(row), int(row));
    hosts_.erase(hosts_.begin() + std::ptrdiff_t(row));
    keys_.erase(keys_.begin() + std::ptrdiff_t(row));
    endRemoveRows();
}

void KLTHostListModel::insertHost(size_t row, KLTHostSnapshot host) {
    beginInsertRows({}, int(row), int(row));
    hosts_.insert(hosts_.begin() + std::ptrdiff_t(row), std::move(host));
    keys_.insert(keys_.begin() + std::ptrdiff_t(row), nextKey_++);
    endInsertRows();
}

void KLTHostListModel::moveHost(size_t from, size_t to) {
    // Only ever up (to < from): the row lands before the one now at to.
    beginMoveRows({}, int(from), int(from), {}, int(to));
    const auto at = [](size_t i) { return std::ptrdiff_t(i); };
    std::rotate(hosts_.begin() + at(to), hosts_.begin() + at(from), hosts_.begin() + at(from) + 1);
    std::rotate(keys_.begin() + at(to), keys_.begin() + at(from), keys_.begin() + at(from) + 1);
    endMoveRows();
}

void KLTHostListModel::updateHost(size_t row, KLTHostSnapshot host) {
    if (hosts_[row] == host) return;
    const QModelIndex parent = index(int(row), 0);
    const bool hadTray = hosts_[row].nested != nullptr, hasTray = host.nested != nullptr;
    // Only what a row shows is announced: an announced tray row puts the stored user name back into
    // an editor open on it, over what the user is typing.
    KLTHostSnapshot shownBefore = hosts_[row];
    shownBefore.item = host.item;
    shownBefore.nested = host.nested;
    const bool shownChanged = !(shownBefore == host);
    const bool trayChanged = shownBefore.sshUsername != host.sshUsername || shownBefore.iDevice != host.iDevice;
    if (hadTray && !hasTray) {
        beginRemoveRows(parent, 0, 0);
        hosts_[row] = std::move(host);
        endRemoveRows();
    } else if (!hadTray && hasTray) {
        beginInsertRows(parent, 0, 0);
        hosts_[row] = std::move(host);
        endInsertRows();
    } else {
        hosts_[row] = std::move(host);
    }
    if (shownChanged) Q_EMIT dataChanged(parent, parent);
    if (hasTray && hadTray && trayChanged) Q_EMIT dataChanged(index(0, 0, parent), index(0, 0, parent));
}

std::optional<size_t> KLTHostListModel::rowOfKey(quintptr key) const {
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) return std::nullopt;
    return size_t(found - keys_.begin());
}

const KLTHostSnapshot* KLTHostListModel::hostAt(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    const std::optional<size_t> row =
        index.internalId() == kHostRow ? std::optional(size_t(index.row())) : rowOfKey(index.internalId());
    return row && *row < hosts_.size() ? &hosts_[*row] : nullptr;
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
    return createIndex(0, 0, keys_[size_t(parent.row())]);
}

QModelIndex KLTHostListModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || kindOf(child) == Kind::Host) return {};
    const std::optional<size_t> row = rowOfKey(child.internalId());
    return row ? createIndex(int(*row), 0, kHostRow) : QModelIndex();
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
    auto& host = hosts_[*rowOfKey(index.internalId())];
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
