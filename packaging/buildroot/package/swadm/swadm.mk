################################################################################
#
# swadm
#
################################################################################

SWADM_VERSION = 1.0.0
# Built from the checkout that holds this tree (its root, two folders up),
# without the checkout's build trees: no download, no hash. A copy of this
# package in another Buildroot tree builds from a release tarball instead:
# there these three lines give way to that tree's SWADM_SITE, and the line
# that scripts/release prints goes into swadm.hash (README.md, "A Buildroot
# package").
SWADM_SITE = $(BR2_EXTERNAL_SWADM_PATH)/../..
SWADM_SITE_METHOD = local
SWADM_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build
SWADM_LICENSE = GPL-2.0-only, GPL-2.0-only WITH Linux-syscall-note (ip175c_ioctl.h)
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
