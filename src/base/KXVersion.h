#pragma once

// Product identity. Product names are joined into texts as separate fragments.
#define KX_PRODUCT_NAME "SorvaneVPN"
#define KX_COMPANY_NAME "Sorvane"
#define KX_VERSION_SHORT "2.9.3"
#define KX_VERSION_FULL "2.9.3.2"
#define KX_BUILD_DATE __DATE__
#define KX_BUILD_TIME __TIME__
// The settings file name used by releases before the rename.
#define KX_OLD_APP_NAME "DerereDUZ"
