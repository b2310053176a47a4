#include "app/resources.hpp"

namespace ferrovane::app {

namespace {

using k = ctl_kind;

constexpr ctl_template main_controls[] = {
    {IDC_CONNECT, k::push_button, "Connect Loconet", 66, 7, 81, 20, true},
    {IDC_PORT, k::combo_list, "", 7, 13, 55, 55, true},
    {IDC_POWER_OFF, k::push_button, "Power Off", 212, 7, 50, 14, true},
    {IDC_POWER_ON, k::push_button, "Power On", 161, 7, 50, 14, true},
    {IDC_MONITOR, k::monitor_edit, "", 7, 144, 388, 146, true},
    {IDC_READ_SLOT, k::push_button, "READ SLOT", 268, 7, 50, 14, true},
    {IDC_SLOT, k::edit, "", 329, 7, 36, 14, true},
    {IDC_CV_WRITE, k::push_button, "CV WRITE(pg)", 269, 114, 57, 15, true},
    {IDC_STATIC, k::label, "CV:    Value:", 333, 96, 55, 8, false},
    {IDC_CV, k::edit, "", 331, 106, 26, 14, true},
    {IDC_CV_VALUE, k::edit, "", 359, 106, 26, 14, true},
    {IDC_CV_READ, k::push_button, "CV READ(pg)", 267, 96, 57, 15, true},
    {IDC_CLEAR, k::push_button, "Clear Screen", 7, 85, 61, 14, true},
    {IDC_REQ_LOCO, k::push_button, "Req LocoAdr", 268, 25, 50, 14, true},
    {IDC_LOCO_ADR, k::edit, "", 329, 25, 36, 14, true},
    {IDC_STATIC, k::group_box, "SW:", 174, 46, 206, 42, false},
    {IDC_SW_CLOSED, k::radio_first, "Closed/Green", 234, 57, 64, 10, false},
    {IDC_SW_THROWN, k::radio, "Thrown/Red", 301, 57, 56, 10, false},
    {IDC_SW_ON, k::check_box, "", 363, 57, 9, 8, true},
    {IDC_STATIC, k::label, "Adr:", 181, 57, 17, 8, false},
    {IDC_SW_ADR, k::edit, "", 203, 55, 26, 14, true},
    {IDC_REQ_SW, k::push_button, "Req SW", 230, 71, 34, 14, true},
    {IDC_SW_STATE, k::push_button, "SW State", 180, 71, 40, 14, true},
    {IDC_REQ_SW_ACK, k::push_button, "Req SW with ACK", 271, 71, 67, 14, true},
    {IDC_SPEED, k::push_button, "Speed", 162, 24, 41, 14, true},
    {IDC_SPEED_VALUE, k::edit, "", 207, 25, 29, 14, true},
};

constexpr ctl_template about_controls[] = {
    {IDC_STATIC, k::icon, "", 11, 17, 20, 21, false},
    {IDC_STATIC, k::label, "Ferrovane Version 1.0", 40, 10, 119, 8, false},
    {1, k::default_button, "OK", 202, 7, 50, 14, true},
};

} // namespace

const dialog_template main_dialog = {
    "Ferrovane (beta v1.5)", "ＭＳ ゴシック", "MS Gothic", "IPAGothic", true, 9, 402, 297,
    main_controls,
};

const dialog_template about_dialog = {
    "Ferrovaneのﾊﾞｰｼﾞｮﾝ情報", "ＭＳ Ｐゴシック", "MS PGothic", "IPAPGothic", false, 9, 259, 57,
    about_controls,
};

} // namespace ferrovane::app
