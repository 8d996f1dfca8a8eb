################################################################################
#
# swadm
#
################################################################################

SWADM_VERSION = 1.0.0
# The release tarball that scripts/release writes. A firmware tree keeps it
# in its download directory (BR2_DL_DIR/swadm/) or on its primary site
# (BR2_PRIMARY_SITE); this site is the fallback.
SWADM_SITE = file://$(BR2_EXTERNAL_SWADM_PATH)/release
SWADM_LICENSE = GPL-2.0-only, GPL-2.0 WITH Linux-syscall-note (ip175c_ioctl.h)
SWADM_LICENSE_FILES = LICENSE

# The tests and their equipment stay off; the build links only the image
# that installs.
SWADM_CONF_OPTS = -DSWADM_TESTS=OFF

ifeq ($(BR2_PACKAGE_SWADM_IMAGE_FIXED),y)
SWADM_CONF_OPTS += -DSWADM_INSTALL_IMAGES=swadm-fixed
else
SWADM_CONF_OPTS += -DSWADM_INSTALL_IMAGES=swadm
endif

$(eval $(cmake-package))
