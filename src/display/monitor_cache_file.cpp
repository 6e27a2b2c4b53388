// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/monitor_cache_file.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <string_view>

#include "base/outside_json.h"
#include "settings/config_location.h"

nlohmann::json read_monitor_entries(const std::filesystem::path& file_name) {
    QFile file(QString::fromStdString(file_name.string()));
    if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::array();
    const QByteArray bytes = file.readAll();
    nlohmann::json document =
        parse_outside_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!document.is_object() || !document.contains("monitors") || !document["monitors"].is_array())
        return nlohmann::json::array();
    return std::move(document["monitors"]);
}

bool write_monitor_file(const std::filesystem::path& file_name, const std::string& text) {
    if (make_private_directory(file_name.parent_path())) return false;
    QSaveFile file(QString::fromStdString(file_name.string()));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.data(), static_cast<qint64>(text.size()));
    return file.commit();
}
