include $(sort $(wildcard $(BR2_EXTERNAL_SWADM_PATH)/package/*/*.mk))
