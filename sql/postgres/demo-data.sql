-- Sample data for the demo: customers, shipment kinds, couriers, shipments in every state
-- (0 to 10) with tracking rows, a packing row with a flight, a weighing scan, a telephone
-- order, a transfer record and the settings rows. Dates are relative to the load time, so
-- the notice jobs find the shipments inside their windows. Loading it again starts over:
-- every table is emptied first.
--
-- The file is UTF-8; the server reads the same texts as GBK through its ODBC connection
-- (client_encoding GBK), so every text here stays within GBK.

SET client_min_messages = warning;
SET search_path TO dbo, public;

SELECT dbo.kodra_test_reset();

-- Settings ----------------------------------------------------------------------------------

-- Row 0: gateway account (line 1) and gateway host (line 2), each line ending in a line feed.
INSERT INTO dbo.sms_set (iid, cvalue) VALUES
  (0, E'demo\n127.0.0.1\n'),
  (4, E'{运单号}\n受理:{受理时间}\n收件:{收件人}\n签收:{签收人}\n客服0755-88886666'),
  (5, E'{客户名称}您好,快件{运单号}已于{收件日期}收件,发往{目的地},收件人{收件人}。【Kodra快递】'),
  (6, E'来自:{运单号}\n{发件人}的快件已于{发件日期}发出,{到付运费}{代收货款}派件员{派件人}{派件人电话}\n'),
  (7, E'{运单号}\n发往:{目的地},{收件人}\n已于{签收日期} {签收时间}签收:{签收人}'),
  (8, E'{运单号}\n发往:{目的地},{收件人}\n{状态}\n'),
  (9, E'对不起!系统中没有您查询的运单:[{运单号}]信息。'),
  (14, E'您的转运件{运单号}已于{日期} {时间}入库,请留意后续通知。【Kodra快递】');

INSERT INTO dbo.sys_dict (dcname, dcvalue) VALUES
  ('4', 'www.kodra.example.com'),
  ('55', '0');

-- Shipment kinds: all notices on, look back three days (two for same-city).
INSERT INTO dbo.ems_kind (cemskind, cname, nsmdays, nsmtake, nsmsend, nsmsign, nsmerror) VALUES
  ('EMS', '国际特快', 3, 1, 1, 1, 1),
  ('DHL', '国际快递', 3, 1, 1, 1, 1),
  ('CITY', '同城速递', 2, 1, 1, 1, 1);

-- Customers and staff ---------------------------------------------------------------------

INSERT INTO dbo.client_arc (icid, cunitname, caccount, cwechat, clinkman, cphone, caddress) VALUES
  (1, '深圳华强电子有限公司', 'SZ0001', '', '周敏', '0755-83216789', '深圳市福田区华强北路1号'),
  (2, '广州天河贸易有限公司', 'GZ0002', 'wx_tianhe_trade', '黄志刚', '020-38765432', '广州市天河区体育西路88号'),
  (3, '上海浦东物流中心', 'SH0003', '', '吴佳', '021-58881234', '上海市浦东新区张江路200号'),
  (4, '北京朝阳文化传媒', 'BJ0004', '', '郑晓明', '010-65432100', '北京市朝阳区建国路66号'),
  (5, '散客', 'GR0005', '', '', '', '');

INSERT INTO dbo.man_main (imid, mcname, mcsmphone) VALUES
  (1, '李强', '13800138001'),
  (2, '王磊', '13800138002'),
  (3, '陈静', '13800138003');

-- Shipments, one in each state ------------------------------------------------------------
-- 0 未发, 1 已发, 2 转运中, 3 送达, 4 超时, 5 海关延误, 6 地址错误, 7 快件丢失, 8 退件,
-- 9 其它异常, 10 销毁.

INSERT INTO dbo.client_rec (irid, icid, cnum, cdes, creceiver, csender, csphone, csmsnumber,
                            crsms, cserviceno, cawb, cemskind, nstate, ddate, dsenddate,
                            dsysdate, dadate, csign, creserve, cbearer, cgoods, iitem,
                            iquantity, ndays, npayway, famount, fgoods, ctransnote, fweight)
VALUES
  (1, 1, 'KD20240001', '北京市海淀区中关村大街27号', '刘洋', '周敏', '0755-83216789',
   '13912345601', '13912345601', '', '', 'EMS', 0,
   GETDATE() - interval '2 hours', GETDATE() - interval '1 hour', GETDATE() - interval '2 hours',
   NULL, '', '', '李强', '电子元件样品', 1, 20, 2, 1, 25.00, 0, '轻放', 0.80),
  (2, 2, 'KD20240002', '上海市徐汇区漕溪北路18号', '孙丽', '黄志刚', '020-38765432',
   '13912345602', '13912345602', 'SF1029384756', 'AWB7840012', 'DHL', 1,
   GETDATE() - interval '1 day', GETDATE() - interval '3 hours', GETDATE() - interval '1 day',
   NULL, '', '', '王磊', '服装 春季新款连衣裙', 3, 30, 3, 2, 48.50, 1200.00, '到付', 4.20),
  (3, 3, 'KD20240003', '成都市武侯区人民南路四段9号', '杨帆', '吴佳', '021-58881234',
   '13912345603', '13912345603', '', '', 'EMS', 2,
   GETDATE() - interval '1 day 4 hours', GETDATE() - interval '20 hours', GETDATE() - interval '1 day 4 hours',
   NULL, '', '', '陈静', '茶叶礼盒', 2, 4, 4, 1, 36.00, 0, '', 2.50),
  (4, 1, 'KD20240004', '杭州市西湖区文三路90号', '赵敏', '周敏', '0755-83216789',
   '13912345604', '13912345604', '', '', 'CITY', 3,
   GETDATE() - interval '1 day', GETDATE() - interval '22 hours', GETDATE() - interval '1 day',
   GETDATE() - interval '2 hours', '赵敏', '', '李强', '合同文件', 1, 1, 1, 1, 12.00, 0, '', 0.30),
  (5, 2, 'KD20240005', '武汉市江汉区解放大道688号', '钱进', '黄志刚', '020-38765432',
   '13912345605', '13912345605', '', '', 'EMS', 4,
   GETDATE() - interval '2 days', GETDATE() - interval '2 days', GETDATE() - interval '2 days',
   '1900.1.1', '', '', '王磊', '汽车配件', 5, 50, 2, 1, 80.00, 0, '', 12.00),
  (6, 3, 'KD20240006', 'Los Angeles, CA 90012, USA', 'John Smith', '吴佳', '021-58881234',
   '13912345606', '13912345606', 'DHL5566778899', '', 'DHL', 5,
   GETDATE() - interval '2 days', GETDATE() - interval '2 days', GETDATE() - interval '2 days',
   '1900.1.1', '', '', '陈静', '丝绸围巾', 10, 10, 7, 1, 260.00, 0, '报关中', 1.50),
  (7, 4, 'KD20240007', '南京市鼓楼区中山北路30号', '周杰', '郑晓明', '010-65432100',
   '13912345607', '13912345607', '', '', 'EMS', 6,
   GETDATE() - interval '1 day 6 hours', GETDATE() - interval '1 day', GETDATE() - interval '1 day 6 hours',
   '1900.1.1', '', '', '李强', '宣传画册', 2, 200, 2, 1, 30.00, 0, '', 6.00),
  (8, 5, 'KD20240008', '西安市雁塔区小寨东路1号', '吴刚', '张伟', '13700001111',
   '13912345608', '13912345608', '', '', 'EMS', 7,
   GETDATE() - interval '2 days 2 hours', GETDATE() - interval '2 days', GETDATE() - interval '2 days 2 hours',
   '1900.1.1', '', '', '王磊', '手机', 1, 1, 3, 1, 22.00, 0, '保价', 0.50),
  (9, 1, 'KD20240009', '重庆市渝中区解放碑步行街5号', '郑爽', '周敏', '0755-83216789',
   '13912345609', '13912345609', '', '', 'CITY', 8,
   GETDATE() - interval '1 day 8 hours', GETDATE() - interval '1 day 6 hours', GETDATE() - interval '1 day 8 hours',
   '1900.1.1', '', '', '陈静', '书籍', 4, 12, 2, 1, 18.00, 0, '', 3.20),
  (10, 2, 'KD20240010', '天津市和平区南京路219号', '冯雪', '黄志刚', '020-38765432',
   '13912345610', '13912345610', '', '', 'EMS', 9,
   GETDATE() - interval '1 day 2 hours', GETDATE() - interval '1 day', GETDATE() - interval '1 day 2 hours',
   '1900.1.1', '', '', '李强', '化妆品', 3, 6, 2, 2, 40.00, 560.00, '易碎', 1.80),
  (11, 3, 'KD20240011', '厦门市思明区鹭江道8号', '何静', '吴佳', '021-58881234',
   '13912345611', '13912345611', '', '', 'DHL', 10,
   GETDATE() - interval '2 days 5 hours', GETDATE() - interval '2 days 3 hours', GETDATE() - interval '2 days 5 hours',
   '1900.1.1', '', '', '王磊', '过期食品', 1, 1, 3, 1, 15.00, 0, '', 2.00);

-- Tracking details (latest row = highest npos).
INSERT INTO dbo.check_detail (irid, npos, cdate, cplace, cinfo) VALUES
  (2, 1, to_char(GETDATE() - interval '1 day', 'YYYY-MM-DD HH24:MI'), '广州', '快件已收件'),
  (2, 2, to_char(GETDATE() - interval '3 hours', 'YYYY-MM-DD HH24:MI'), '广州白云机场', '快件已装机,航班CA1234'),
  (3, 1, to_char(GETDATE() - interval '1 day 4 hours', 'YYYY-MM-DD HH24:MI'), '上海', '快件已收件'),
  (3, 2, to_char(GETDATE() - interval '10 hours', 'YYYY-MM-DD HH24:MI'), '成都转运中心', '快件到达转运中心'),
  (4, 1, to_char(GETDATE() - interval '1 day', 'YYYY-MM-DD HH24:MI'), '深圳', '快件已收件'),
  (4, 2, to_char(GETDATE() - interval '2 hours', 'YYYY-MM-DD HH24:MI'), '杭州', '已签收,签收人:赵敏'),
  (5, 1, to_char(GETDATE() - interval '2 days', 'YYYY-MM-DD HH24:MI'), '广州', '快件已收件'),
  (5, 2, to_char(GETDATE() - interval '5 hours', 'YYYY-MM-DD HH24:MI'), '武汉', '派送超时,明日再派'),
  (6, 1, to_char(GETDATE() - interval '2 days', 'YYYY-MM-DD HH24:MI'), '上海浦东机场', '快件已出口'),
  (6, 2, to_char(GETDATE() - interval '6 hours', 'YYYY-MM-DD HH24:MI'), 'Los Angeles', '海关查验,等待清关'),
  (7, 1, to_char(GETDATE() - interval '1 day 6 hours', 'YYYY-MM-DD HH24:MI'), '北京', '快件已收件'),
  (7, 2, to_char(GETDATE() - interval '4 hours', 'YYYY-MM-DD HH24:MI'), '南京', '地址不详,无法派送'),
  (8, 1, to_char(GETDATE() - interval '2 days 2 hours', 'YYYY-MM-DD HH24:MI'), '北京', '快件已收件'),
  (8, 2, to_char(GETDATE() - interval '8 hours', 'YYYY-MM-DD HH24:MI'), '西安转运中心', '快件遗失,正在查找'),
  (9, 1, to_char(GETDATE() - interval '1 day 8 hours', 'YYYY-MM-DD HH24:MI'), '深圳', '快件已收件'),
  (9, 2, to_char(GETDATE() - interval '3 hours', 'YYYY-MM-DD HH24:MI'), '重庆', '收件人拒收,快件退回'),
  (10, 1, to_char(GETDATE() - interval '1 day 2 hours', 'YYYY-MM-DD HH24:MI'), '广州', '快件已收件'),
  (10, 2, to_char(GETDATE() - interval '2 hours', 'YYYY-MM-DD HH24:MI'), '天津', '外包装破损,待处理'),
  (11, 1, to_char(GETDATE() - interval '2 days 5 hours', 'YYYY-MM-DD HH24:MI'), '上海', '快件已收件'),
  (11, 2, to_char(GETDATE() - interval '7 hours', 'YYYY-MM-DD HH24:MI'), '厦门海关', '违禁物品,依法销毁');

INSERT INTO dbo.check_detail_en (irid, npos, cdate, cplace, cinfo) VALUES
  (6, 1, to_char(GETDATE() - interval '2 days', 'YYYY-MM-DD HH24:MI'), 'Shanghai Pudong Airport', 'Departed for export'),
  (6, 2, to_char(GETDATE() - interval '6 hours', 'YYYY-MM-DD HH24:MI'), 'Los Angeles', 'Held by customs for inspection');

-- Packing with a flight (shipment 2), a weighing scan (shipment 3).
INSERT INTO dbo.client_rec_pack (cawb, cflightno, nstate, ddate) VALUES
  ('AWB7840012', 'CA1234', 1, GETDATE() - interval '3 hours');

INSERT INTO dbo.client_rec_weight (cno, ddate, fweight) VALUES
  ('KD20240003', GETDATE() - interval '1 day 3 hours', 2.50);

-- A telephone order waiting for its courier (npub 10), and a transfer record of the WeChat
-- customer not yet tied to a shipment.
INSERT INTO dbo.sys_phone_rec (piid, cnum, cdes, csmsnumber, cdman, cbearer, cref, ddate,
                               dmdate, dtdate, dsdate, csign, npub, iidref, cmemo) VALUES
  (200015, 'KD20240015', '深圳市南山区科技园科苑路15号', '13912345615', '林晓', '李强', '李强',
   GETDATE() - interval '3 hours', GETDATE() - interval '2 hours', '1900.1.1', '1900.1.1', '',
   10, 1, '');

INSERT INTO dbo.rec_trans (iid, biid, icid, cf_num, drdate, irid) VALUES
  (1, 0, 2, 'ZD88001234', GETDATE() - interval '1 hour', 0);

-- Let later inserts without ids continue after the ones given here.
SELECT setval(pg_get_serial_sequence('dbo.client_arc', 'icid'), (SELECT max(icid) FROM dbo.client_arc));
SELECT setval(pg_get_serial_sequence('dbo.client_rec', 'irid'), (SELECT max(irid) FROM dbo.client_rec));
SELECT setval(pg_get_serial_sequence('dbo.man_main', 'imid'), (SELECT max(imid) FROM dbo.man_main));
SELECT setval(pg_get_serial_sequence('dbo.sys_phone_rec', 'piid'), (SELECT max(piid) FROM dbo.sys_phone_rec));
SELECT setval(pg_get_serial_sequence('dbo.rec_trans', 'iid'), (SELECT max(iid) FROM dbo.rec_trans));
