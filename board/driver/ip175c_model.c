// SPDX-License-Identifier: GPL-2.0
/*
 * Model of the IP175C switch driver behind eth0, a module that the emulated
 * board's /init loads into its kernel before the steps it runs, so that
 * swadm's images run through the kernel's own socket and device-private
 * ioctl path.
 *
 * eth0 answers SIOCSVLANPORT and SIOCGVLANPORT from a register file of a
 * plausible IP175C (five PHYs, the switch's registers at MII addresses 29 to
 * 31, nothing at 5 to 28) and the driver's VLAN and IGMP state, all of it
 * the switch core that the host models share (switch_core.h); a caller
 * without CAP_NET_ADMIN is refused with -EPERM.  Every request
 * that reaches the driver is logged as the bytes it read from the caller, in
 * the board's byte order, with the code and the result it returned (after
 * the register value went back to the caller, so a failed copy-back is
 * logged as the EFAULT it gave).
 *
 * Two misc devices let the board's test runner drive the model:
 *   /dev/ip175c-log  read: the log, one struct ip175c_model_entry per request
 *                    (EOVERFLOW once more than LOG_ENTRIES arrived)
 *   /dev/ip175c-ctl  write: a command (below); read: the state, as text
 *                    (see ctl_read)
 * Commands:
 *   reset            power-on state, empty log, mode "model", answer 0
 *   clear            empty log
 *   mode model       eth0 carries requests out, the modelled driver
 *   mode refuse      eth0 refuses every request with -EINVAL
 *   mode other       eth0 is another driver, which has no device-private
 *                    ioctls
 *   mode absent      no eth0 at all
 *   fail N           the next request that reaches the driver fails with -N,
 *                    whatever the mode and whatever its record points at
 *                    (fail 0: none; N an errno the switch core lets a fault
 *                    inject)
 *   answer N         what a request that was carried out returns (default 0)
 *
 * The parameter fail_init=N, given when the module is loaded, makes the
 * driver's init fail at its Nth registration, so that the board can show
 * that a failed init leaves nothing registered (and the load fails with the
 * init's error).
 */
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "switch_core.h"

#define LOG_ENTRIES	512

/* One logged request, 68 bytes; words in the board's byte order. */
struct ip175c_model_entry {
	__u32 code;
	char name[IFNAMSIZ];	/* the interface the request named */
	__u8 record[sizeof(struct IP175C_vlan_ioctl_args)];	/* zeros if unreadable */
	__s32 result;
	__u32 unreadable;	/* 1: the record could not be read */
};

enum model_mode { MODE_MODEL, MODE_REFUSE, MODE_OTHER, MODE_ABSENT };
static const char *const mode_names[] = {
	[MODE_MODEL] = "model",
	[MODE_REFUSE] = "refuse",
	[MODE_OTHER] = "other",
	[MODE_ABSENT] = "absent",
};

/* Guards everything below; taken inside rtnl on the ioctl path. */
static DEFINE_MUTEX(state_lock);
static struct ip175c_switch sw;
static enum model_mode mode;
static struct ip175c_faults faults;
static struct ip175c_model_entry log_entries[LOG_ENTRIES];
static unsigned int log_count;
static bool log_overflowed;

/* Serialises the control commands, which may replace eth0. */
static DEFINE_MUTEX(ctl_lock);
static struct net_device *eth0;

/* Called with state_lock held. */
static void log_request(unsigned int code, const char *name, const void *record,
			bool readable, int result)
{
	struct ip175c_model_entry *e;

	if (log_count == LOG_ENTRIES) {
		log_overflowed = true;
		return;
	}
	e = &log_entries[log_count++];
	e->code = code;
	memset(e->name, 0, sizeof(e->name));
	strscpy(e->name, name, sizeof(e->name));
	memcpy(e->record, record, sizeof(e->record));
	e->result = result;
	e->unreadable = !readable;
}

/*
 * data is the record's address as the kernel hands it to the driver: for an
 * o32 caller on a 64-bit kernel (the mips64 machine) the compat path has
 * converted it already, so the record is read only through data, never
 * through ifr->ifr_data.
 */
static int model_siocdevprivate(struct net_device *dev, struct ifreq *ifr,
				void __user *data, int cmd)
{
	struct IP175C_vlan_ioctl_args args;
	u8 seen[sizeof(args)];
	bool readable;
	bool copy_back = false;
	int ret;

	/* A record that cannot be read is logged as zeros; a pending fault is
	 * used up by it all the same, and another code is refused whatever its
	 * data points at. */
	readable = !copy_from_user(seen, data, sizeof(seen));
	if (!readable)
		memset(seen, 0, sizeof(seen));
	memcpy(&args, seen, sizeof(args));

	mutex_lock(&state_lock);
	/* The kernel hands device-private requests to the driver whoever makes
	 * them; the switch's driver lets only the network administrator in,
	 * before it looks at anything else. */
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		ret = -EPERM;
	else
		ret = ip175c_driver_refusal(&faults, cmd, readable);
	if (ret == 0)
		ret = mode == MODE_REFUSE ? -EINVAL : ip175c_carry_out(&sw, cmd, &args);
	ret = ip175c_driver_result(&faults, ret);
	/* Only regvalue goes back, and only for a register read that was done. */
	copy_back = ret >= 0 && cmd == SIOCGVLANPORT;
	if (!copy_back)
		log_request(cmd, ifr->ifr_name, seen, readable, ret);
	mutex_unlock(&state_lock);
	if (!copy_back)
		return ret;

	/* The copy may fault and sleep: never with state_lock held, which the
	 * ioctl path takes under rtnl. */
	if (copy_to_user(data + offsetof(struct IP175C_vlan_ioctl_args, regvalue),
			 &args.regvalue, sizeof(args.regvalue)))
		ret = -EFAULT;
	mutex_lock(&state_lock);
	log_request(cmd, ifr->ifr_name, seen, readable, ret);
	mutex_unlock(&state_lock);
	return ret;
}

static netdev_tx_t model_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops ops_with_codes = {
	.ndo_start_xmit = model_start_xmit,
	.ndo_siocdevprivate = model_siocdevprivate,
};

static const struct net_device_ops ops_without_codes = {
	.ndo_start_xmit = model_start_xmit,
};

/* Replaces eth0 by one with the given ops, or removes it (ops NULL). */
static int replace_eth0(const struct net_device_ops *ops)
{
	struct net_device *dev;
	int err;

	if (eth0) {
		unregister_netdev(eth0);
		free_netdev(eth0);
		eth0 = NULL;
	}
	if (!ops)
		return 0;
	dev = alloc_netdev(0, "eth0", NET_NAME_PREDICTABLE, ether_setup);
	if (!dev)
		return -ENOMEM;
	dev->netdev_ops = ops;
	eth_hw_addr_random(dev);
	err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		return err;
	}
	eth0 = dev;
	return 0;
}

static int set_mode(enum model_mode m)
{
	const struct net_device_ops *ops;
	enum model_mode old;
	int err = 0;

	mutex_lock(&state_lock);
	old = mode;
	mutex_unlock(&state_lock);

	if ((old == MODE_OTHER) != (m == MODE_OTHER) ||
	    (old == MODE_ABSENT) != (m == MODE_ABSENT)) {
		ops = m == MODE_ABSENT ? NULL :
		      m == MODE_OTHER ? &ops_without_codes : &ops_with_codes;
		err = replace_eth0(ops);
	}
	if (!err) {
		mutex_lock(&state_lock);
		mode = m;
		mutex_unlock(&state_lock);
	}
	return err;
}

static int run_command(char *line)
{
	char *word = strim(line);
	unsigned int i;
	int n;

	if (!strcmp(word, "reset")) {
		int err = set_mode(MODE_MODEL);

		mutex_lock(&state_lock);
		ip175c_power_on(&sw);
		log_count = 0;
		log_overflowed = false;
		faults.fail_next = 0;
		faults.answer = 0;
		mutex_unlock(&state_lock);
		return err;
	}
	if (!strcmp(word, "clear")) {
		mutex_lock(&state_lock);
		log_count = 0;
		log_overflowed = false;
		mutex_unlock(&state_lock);
		return 0;
	}
	if (!strncmp(word, "mode ", 5)) {
		for (i = 0; i < ARRAY_SIZE(mode_names); i++)
			if (!strcmp(word + 5, mode_names[i]))
				return set_mode(i);
		return -EINVAL;
	}
	if (!strncmp(word, "fail ", 5)) {
		if (kstrtoint(word + 5, 0, &n) || (n != 0 && !ip175c_injectable_errno(n)))
			return -EINVAL;
		mutex_lock(&state_lock);
		faults.fail_next = n;
		mutex_unlock(&state_lock);
		return 0;
	}
	if (!strncmp(word, "answer ", 7)) {
		if (kstrtoint(word + 7, 0, &n) || n < 0)
			return -EINVAL;
		mutex_lock(&state_lock);
		faults.answer = n;
		mutex_unlock(&state_lock);
		return 0;
	}
	return -EINVAL;
}

static ssize_t ctl_write(struct file *file, const char __user *buf, size_t len,
			 loff_t *ppos)
{
	char line[64];
	int err;

	if (len >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, len))
		return -EFAULT;
	line[len] = '\0';

	mutex_lock(&ctl_lock);
	err = run_command(line);
	mutex_unlock(&ctl_lock);
	return err ? err : len;
}

/* The state as text, at most this long: every setting, every register
 * listed. */
#define SETTING_TEXT_SIZE(member, word, kind, power_on)	+ 48
#define STATE_TEXT_SIZE	(IP175C_STATE_FIELDS(SETTING_TEXT_SIZE) + \
			 IP175C_MII_ADDRESSES * IP175C_MII_REGISTERS * 18)

/* The state as text, in the switch core's format; returns the length. */
static size_t state_text(char *text, size_t size)
{
	u32 at;
	size_t n;

	mutex_lock(&state_lock);
	n = 0;
#define SETTING(member, word, kind, power_on) \
	n += scnprintf(text + n, size - n, IP175C_FORMAT_##kind, word, IP175C_SHOWN_##kind(sw.member));
	IP175C_STATE_FIELDS(SETTING)
#undef SETTING
	for (at = 0; ip175c_next_changed(&sw, &at); at++)
		n += scnprintf(text + n, size - n, IP175C_STATE_MII,
			       at / IP175C_MII_REGISTERS, at % IP175C_MII_REGISTERS,
			       sw.mii[at / IP175C_MII_REGISTERS][at % IP175C_MII_REGISTERS]);
	mutex_unlock(&state_lock);
	return n;
}

/* One reader's copy of the state text: taken when it reads from offset 0,
 * so that a reader taking the text in pieces sees one state, not pieces of
 * several. */
struct state_snapshot {
	size_t len;
	char text[STATE_TEXT_SIZE];
};

static int ctl_open(struct inode *inode, struct file *file)
{
	struct state_snapshot *snap = kmalloc(sizeof(*snap), GFP_KERNEL);

	if (!snap)
		return -ENOMEM;
	snap->len = 0;
	file->private_data = snap;
	return 0;
}

static int ctl_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static ssize_t ctl_read(struct file *file, char __user *buf, size_t len,
			loff_t *ppos)
{
	struct state_snapshot *snap = file->private_data;

	if (*ppos == 0)
		snap->len = state_text(snap->text, sizeof(snap->text));
	return simple_read_from_buffer(buf, len, ppos, snap->text, snap->len);
}

static ssize_t log_read(struct file *file, char __user *buf, size_t len,
			loff_t *ppos)
{
	size_t size = sizeof(log_entries);
	void *copy;
	ssize_t n;

	/* Copied out of the log under the lock, and to the reader after it:
	 * a fault on the reader's buffer must not hold up the ioctl path. */
	copy = kvmalloc(size, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	mutex_lock(&state_lock);
	/* A log that lost requests says so rather than look complete. */
	if (log_overflowed) {
		size = 0;
		n = -EOVERFLOW;
	} else {
		size = log_count * sizeof(log_entries[0]);
		memcpy(copy, log_entries, size);
		n = 0;
	}
	mutex_unlock(&state_lock);
	if (n == 0)
		n = simple_read_from_buffer(buf, len, ppos, copy, size);
	kvfree(copy);
	return n;
}

static const struct file_operations ctl_fops = {
	.owner = THIS_MODULE,
	.open = ctl_open,
	.release = ctl_release,
	.read = ctl_read,
	.write = ctl_write,
	.llseek = no_llseek,
};

static const struct file_operations log_fops = {
	.owner = THIS_MODULE,
	.read = log_read,
	.llseek = no_llseek,
};

static struct miscdevice ctl_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ip175c-ctl",
	.fops = &ctl_fops,
};

static struct miscdevice log_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "ip175c-log",
	.fops = &log_fops,
};

static int fail_init;
module_param(fail_init, int, 0444);
MODULE_PARM_DESC(fail_init, "fail the Nth registration of init (test only)");

/* The injected failure of registration step, before it registers. */
static int injected(int step)
{
	return step == fail_init ? -ENOMEM : 0;
}

static int __init ip175c_model_init(void)
{
	int err;

	ip175c_power_on(&sw);
	err = injected(1) ?: misc_register(&ctl_device);
	if (err)
		goto no_ctl;
	err = injected(2) ?: misc_register(&log_device);
	if (err)
		goto no_log;
	mutex_lock(&ctl_lock);
	err = injected(3) ?: replace_eth0(&ops_with_codes);
	mutex_unlock(&ctl_lock);
	if (err)
		goto no_eth0;
	return 0;

no_eth0:
	misc_deregister(&log_device);
no_log:
	misc_deregister(&ctl_device);
no_ctl:
	pr_err("ip175c-model: init failed: %d\n", err);
	return err;
}
module_init(ip175c_model_init);

MODULE_DESCRIPTION("Model of the IP175C switch driver behind eth0 (test equipment)");
MODULE_LICENSE("GPL");
