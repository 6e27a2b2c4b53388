// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/preferences_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "settings/key_store.h"

namespace {

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

PreferencesDialog::PreferencesDialog(Config& config, QWidget* parent) : QDialog(parent), config_(config) {
    setWindowTitle(tr("Preferences"));
    auto* layout = new QVBoxLayout(this);
    for (const SettingRow& row : SETTING_TABLE) {
        if (row.kind != SettingKind::opt_in && row.kind != SettingKind::opt_out) continue;
        auto* box = new QCheckBox(tr(row.label.data()));
        box->setObjectName(qtext(row.key));
        box->setChecked(config_.is_on(row.setting));
        auto* explanation = new QLabel(tr(row.description.data()));
        explanation->setWordWrap(true);
        explanation->setIndent(box->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 6);
        explanation->setBuddy(box);
        box->setToolTip(explanation->text() + tr(" Kept in the settings file as %1.").arg(qtext(row.key)));
        layout->addWidget(box);
        layout->addWidget(explanation);
        layout->addSpacing(6);
        switches_.emplace(row.setting, box);
    }
    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("save_error"));
    error_->setWordWrap(true);
    error_->hide();
    layout->addWidget(error_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

QCheckBox* PreferencesDialog::switch_of(Setting setting) const {
    const auto found = switches_.find(setting);
    return found == switches_.end() ? nullptr : found->second;
}

void PreferencesDialog::accept() {
    const Settings before = config_.record();
    const bool keyring_before = config_.is_on(Setting::key_in_keyring);
    for (const auto& [setting, box] : switches_) config_.set_on(setting, box->isChecked());
    std::string error;
    saved_ = config_.save(&error);
    if (!saved_) {
        // Nothing of a switch that could not be kept applies: the run goes on as the file says, and the
        // dialog stays for another try or Cancel.
        config_.restore(before);
        error_->setText(tr("Error: The preferences were not saved: %1").arg(QString::fromStdString(error)));
        error_->show();
        return;
    }
    // The key moves with the switch: into the keyring once the file no longer holds it, or back into the
    // file with the save above.
    if (config_.is_on(Setting::key_in_keyring) && !keyring_before)
        store_key_in_keyring(config_.text(Setting::llm_api_key));
    QDialog::accept();
}
